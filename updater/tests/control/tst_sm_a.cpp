#include "control/sm_a.h"
#include "fake_units.h"
#include "recorder.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace
{

const QString X = QStringLiteral("3276365C3433");
const QString Y = QStringLiteral("327A36553433");
const QString desired_revision = QStringLiteral("D3");

// Runs a worker with short pauses against the fake units; the image it writes
// and compares with is the desired one.
struct Bench {
    FakeUnits fake;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<Recorder> recorder;

    explicit Bench(bool with_states = false, int rescan_ms = 10, int poll_ms = 10)
    {
        write_file(fake.path("firmware.bin"), FakeUnits::image(desired_revision));
        worker.reset(new SM_A(fake.path("firmware.dfu"), fake.path("firmware.bin"),
                              fake.path("uploaded_FW.bin")));
        worker->rescan_delay_ms = rescan_ms;
        worker->poll_interval_ms = poll_ms;
        recorder.reset(new Recorder(worker.get(), with_states));
    }

    ~Bench() { stop(); }

    bool stop()
    {
        worker->do_stop();
        return worker->wait(5000);
    }

    // Runs `action` in the worker thread right after the n-th sig_DevConn.
    template <typename Action> void on_dev_conn(int n, Action action)
    {
        auto seen = std::make_shared<int>(0);
        QObject::connect(
            worker.get(), &SM_A::sig_DevConn, worker.get(),
            [seen, n, action] {
                if (++*seen == n)
                    action();
            },
            Qt::DirectConnection);
    }

    QStringList names() const { return recorder->names(); }
    int otp_reads() const { return fake.calls().filter(QStringLiteral("0x1FFF7800")).size(); }
    int full_reads() const { return fake.calls().filter(QStringLiteral("0x08000000:4096")).size(); }

    static void write_file(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
};

QByteArray one_byte_off(QByteArray data)
{
    data[data.size() - 1] = char(data.at(data.size() - 1) ^ 0x01);
    return data;
}

QStringList repeated(const QStringList &names, int times)
{
    QStringList all;
    for (int i = 0; i < times; ++i)
        all += names;
    return all;
}

} // namespace

class TestSmA : public QObject
{
    Q_OBJECT

  private slots:
    void roads_data();
    void roads();
    void first_pass_does_not_sleep();
    void replaced_unit_is_read_at_once_from_an_empty_record_data();
    void replaced_unit_is_read_at_once_from_an_empty_record();
    void faulty_unit_is_left_alone_until_it_goes();
    void command_reaches_only_its_unit_data();
    void command_reaches_only_its_unit();
    void command_for_an_earlier_read_is_dropped();
    void stop_ends_the_thread_promptly_data();
    void stop_ends_the_thread_promptly();
    void command_is_taken_up_at_once_data();
    void command_is_taken_up_at_once();
    void every_unit_run_names_its_serial();
    void unit_swapped_before_the_write_is_not_written_data();
    void unit_swapped_before_the_write_is_not_written();
    void blank_unit_is_never_written();
    void stop_during_a_write_lets_it_end();
    void outcomes_name_their_reason_data();
    void outcomes_name_their_reason();
    void progress_is_reported();
    void hung_run_is_told_and_the_worker_goes_on_data();
    void hung_run_is_told_and_the_worker_goes_on();
    void bus_problems_are_told_once_per_change_data();
    void bus_problems_are_told_once_per_change();
};

void TestSmA::roads_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<bool>("otp_fails");
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("then_only");
    QTest::addColumn<QStringList>("downloaded_to");

    const QStringList idle{"NoDevConn", "scanning"};
    const QStringList read_well{"NoDevConn", "scanning", "readingInfo", "NoDevConn", "DevConn"};
    const QByteArray old_image = FakeUnits::image("D2");
    const QByteArray current = FakeUnits::image(desired_revision);

    QTest::newRow("no unit") << QStringList{} << QByteArray() << false << int(SM_A::none)
                             << repeated(idle, 3) << idle << QStringList{};
    QTest::newRow("two units are never read")
        << QStringList{X, Y} << old_image << false << int(SM_A::none) << repeated(idle, 3) << idle
        << QStringList{};
    QTest::newRow("new unit read well, then polled")
        << QStringList{X} << old_image << false << int(SM_A::none)
        << (read_well + QStringList{"scanning"}) << QStringList{"scanning"} << QStringList{};
    QTest::newRow("read failed, then silence while it stays")
        << QStringList{X} << old_image << true << int(SM_A::none)
        << QStringList{"NoDevConn", "scanning",    "readingInfo",
                       "NoDevConn", "DeviceError", "scanning"}
        << QStringList{} << QStringList{};
    QTest::newRow("download, then the unit is read again")
        << QStringList{X} << old_image << false << int(SM_A::download)
        << (read_well + QStringList{"FwDownloading", "FwDownloaded"} + read_well +
            QStringList{"scanning"})
        << QStringList{"scanning"} << QStringList{X};
    QTest::newRow("verification matches, the unit is not read again")
        << QStringList{X} << current << false << int(SM_A::upload_and_compare)
        << (read_well + QStringList{"FwUploading", "FwUploadedMatches", "scanning"})
        << QStringList{"scanning"} << QStringList{};
    QTest::newRow("verification differs by one byte")
        << QStringList{X} << one_byte_off(current) << false << int(SM_A::upload_and_compare)
        << (read_well + QStringList{"FwUploading", "FwUploadedDiffers", "scanning"})
        << QStringList{"scanning"} << QStringList{};
}

void TestSmA::roads()
{
    QFETCH(QStringList, listed);
    QFETCH(QByteArray, flash);
    QFETCH(bool, otp_fails);
    QFETCH(int, command);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, then_only);
    QFETCH(QStringList, downloaded_to);

    Bench bench;
    QVERIFY(bench.fake.ok());
    for (const QString &serial : listed)
        bench.fake.add_unit(serial, 0x8C, flash);
    if (otp_fails)
        bench.fake.fail_otp(X);
    bench.fake.plug(listed);
    if (command != SM_A::none) {
        SM_A *worker = bench.worker.get();
        bench.on_dev_conn(1, [worker, command] { worker->set_command(SM_A::Command(command)); });
    }

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().size() >= expected.size(), 10000);
    // A few more polls, to see what the worker does while nothing changes.
    const int polls = bench.fake.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.fake.list_calls() >= polls + 4, 10000);
    QVERIFY(bench.stop());

    const QStringList names = bench.names();
    QCOMPARE(names.mid(0, expected.size()), expected);
    for (const QString &name : names.mid(expected.size()))
        QVERIFY2(then_only.contains(name),
                 qPrintable("unexpected " + name + " in " + names.join(' ')));
    // Each write is preceded by a fresh read of the product record.
    QCOMPARE(bench.otp_reads(), names.count("readingInfo") + names.count("FwDownloading"));
    QCOMPARE(bench.fake.downloads(), downloaded_to);
    if (!downloaded_to.isEmpty())
        QCOMPARE(bench.fake.flash(X), FakeUnits::image(desired_revision));
    QCOMPARE(bench.full_reads(), names.count("FwUploading"));
}

void TestSmA::first_pass_does_not_sleep()
{
    Bench bench(false, 60000);
    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("scanning"), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("NoDevConn"), 2, 5000);
    // The second pass pauses before it scans again; a stop cuts the pause short.
    QVERIFY(bench.worker->isRunning());
    bench.worker->do_stop();
    QVERIFY(bench.worker->wait(3000));
    QCOMPARE(bench.recorder->count("scanning"), 1);
}

void TestSmA::replaced_unit_is_read_at_once_from_an_empty_record_data()
{
    QTest::addColumn<quint8>("otp_type");
    QTest::addColumn<quint8>("firmware_type");
    QTest::addColumn<QString>("firmware_revision");
    QTest::addColumn<int>("expected_type");
    QTest::addColumn<QString>("expected_revision");

    QTest::newRow("same product, other revision")
        << quint8(0x8C) << quint8(0x8C) << "D1" << 0x8C << "D1";
    // The read leaves the revision alone on a mismatch: the first unit's must not show through.
    QTest::newRow("firmware of another product")
        << quint8(0x8C) << quint8(0x2B) << "B7" << 0x8C << "";
    QTest::newRow("another product") << quint8(0x04) << quint8(0x04) << "M1" << 0x04 << "M1";
}

void TestSmA::replaced_unit_is_read_at_once_from_an_empty_record()
{
    QFETCH(quint8, otp_type);
    QFETCH(quint8, firmware_type);
    QFETCH(QString, firmware_revision);
    QFETCH(int, expected_type);
    QFETCH(QString, expected_revision);

    Bench bench(true);
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.add_unit(Y, otp_type, FakeUnits::image(firmware_revision, firmware_type));
    bench.fake.plug({X});
    FakeUnits *fake = &bench.fake;
    bench.on_dev_conn(1, [fake] { fake->plug({Y}); });

    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 2, 10000);
    QVERIFY(bench.stop());

    QStringList names = bench.names();
    names = names.mid(names.indexOf("DevConn"));
    names = names.mid(0, names.indexOf("DevConn", 1) + 1);
    const QStringList expected{"DevConn",     "A4",        "A2",     "scanning",
                               "readingInfo", "NoDevConn", "DevConn"};
    QCOMPARE(names, expected);
    QCOMPARE(bench.otp_reads(), 2);

    const DFU::DeviceInfo info = bench.worker->connected_device_info();
    QVERIFY(info.valid);
    QCOMPARE(int(info.device_type), expected_type);
    QCOMPARE(info.FW_revision, expected_revision);
}

void TestSmA::faulty_unit_is_left_alone_until_it_goes()
{
    Bench bench(true);
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.fail_otp(X);
    bench.fake.plug({X});

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains("A7"), 10000);
    const int polls = bench.fake.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.fake.list_calls() >= polls + 4, 10000);
    QCOMPARE(bench.otp_reads(), 1);
    QCOMPARE(bench.names().mid(bench.names().indexOf("A7")), (QStringList{"A7", "scanning"}));

    bench.fake.plug({});
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("NoDevConn") >= 3, 10000);
    bench.fake.plug({X});
    QTRY_COMPARE_WITH_TIMEOUT(bench.otp_reads(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DeviceError"), 2, 10000);
}

void TestSmA::command_reaches_only_its_unit_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("listed_then");

    const QList<QPair<QString, QStringList>> changes{
        {"another unit swapped in", {Y}}, {"unit gone", {}}, {"a second unit added", {X, Y}}};
    for (const auto &change : changes) {
        QTest::addRow("download, %s", qPrintable(change.first))
            << int(SM_A::download) << change.second;
        QTest::addRow("verification, %s", qPrintable(change.first))
            << int(SM_A::upload_and_compare) << change.second;
    }
}

void TestSmA::command_reaches_only_its_unit()
{
    QFETCH(int, command);
    QFETCH(QStringList, listed_then);

    Bench bench;
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.add_unit(Y, 0x8C, FakeUnits::image("D2"));
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    FakeUnits *fake = &bench.fake;
    // The command is given while the worker still holds X, and the bus changes
    // before the worker gets to it.
    bench.on_dev_conn(1, [worker, fake, command, listed_then] {
        worker->set_command(SM_A::Command(command));
        fake->plug(listed_then);
    });

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("NoDevConn") >= 3, 10000);
    const int polls = bench.fake.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.fake.list_calls() >= polls + 3, 10000);
    if (listed_then.size() == 1)
        QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 2, 10000);
    QVERIFY(bench.stop());

    QCOMPARE(bench.fake.downloads(), QStringList{});
    QCOMPARE(bench.fake.flash(Y), FakeUnits::image("D2"));
    QCOMPARE(bench.full_reads(), 0);
    const QStringList names = bench.names();
    QVERIFY2(!names.contains("FwDownloading") && !names.contains("FwUploading"),
             qPrintable(names.join(' ')));
    // A verification that could not be made counts as a difference, so the
    // state machine does not wait for it forever.
    QCOMPARE(names.count("FwUploadedDiffers"), command == SM_A::upload_and_compare ? 1 : 0);
    QCOMPARE(worker->get_command(), SM_A::none);
}

void TestSmA::command_for_an_earlier_read_is_dropped()
{
    Bench bench;
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    FakeUnits *fake = &bench.fake;
    auto first = std::make_shared<quint64>(0);
    bench.on_dev_conn(1, [worker, fake, first] {
        worker->connected_device_info(first.get());
        fake->plug({});
    });
    bench.on_dev_conn(2, [worker, first] { worker->set_command(SM_A::download, *first); });

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("NoDevConn") >= 3, 10000);
    bench.fake.plug({X});
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 3, 10000);
    QVERIFY(bench.stop());

    QCOMPARE(bench.fake.downloads(), QStringList{});
    QVERIFY(!bench.names().contains("FwDownloading"));
}

void TestSmA::stop_ends_the_thread_promptly_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("by_destructor");

    for (const QString state : {"A1", "A4", "A7"}) {
        QTest::addRow("%s, do_stop", qPrintable(state)) << state << false;
        QTest::addRow("%s, destructor", qPrintable(state)) << state << true;
    }
}

void TestSmA::stop_ends_the_thread_promptly()
{
    QFETCH(QString, state);
    QFETCH(bool, by_destructor);

    // Pauses far longer than the test may take.
    Bench bench(true, 60000, 60000);
    if (state != "A1") {
        bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
        if (state == "A7")
            bench.fake.fail_otp(X);
        bench.fake.plug({X});
    }
    bench.worker->start();
    if (state == "A1")
        QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("A1"), 2, 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains(state), 10000);

    QElapsedTimer clock;
    clock.start();
    if (by_destructor) {
        bench.worker.reset(new SM_A(QString(), QString(), QString()));
    } else {
        bench.worker->do_stop();
        QVERIFY(bench.worker->wait(5000));
    }
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
}

void TestSmA::command_is_taken_up_at_once_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("while_pausing");

    QTest::newRow("download given with the announcement") << int(SM_A::download) << false;
    QTest::newRow("download given during the idle pause") << int(SM_A::download) << true;
    QTest::newRow("verification given with the announcement")
        << int(SM_A::upload_and_compare) << false;
    QTest::newRow("verification given during the idle pause")
        << int(SM_A::upload_and_compare) << true;
}

void TestSmA::command_is_taken_up_at_once()
{
    QFETCH(int, command);
    QFETCH(bool, while_pausing);

    // A poll far longer than the test allows for the command.
    Bench bench(true, 10, 5000);
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    auto given = std::make_shared<QElapsedTimer>();
    if (!while_pausing)
        bench.on_dev_conn(1, [worker, command, given] {
            given->start();
            worker->set_command(SM_A::Command(command));
        });

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains("A4"), 10000);
    if (while_pausing) {
        given->start();
        worker->set_command(SM_A::Command(command));
    }
    const QString run = command == SM_A::download ? "FwDownloading" : "FwUploading";
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count(run), 1, 4000);
    QVERIFY2(given->elapsed() < 1000, qPrintable(QString::number(given->elapsed())));
}

void TestSmA::every_unit_run_names_its_serial()
{
    Bench bench;
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });
    bench.on_dev_conn(2, [worker] { worker->set_command(SM_A::upload_and_compare); });

    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("FwUploadedMatches"), 1, 10000);
    QVERIFY(bench.stop());

    QCOMPARE(worker->connected_device_info().serial, X);
    int unit_runs = 0;
    for (const QString &call : bench.fake.calls()) {
        if (call.contains(" -l"))
            continue;
        ++unit_runs;
        QVERIFY2(call.endsWith(" -S " + X), qPrintable(call));
    }
    // Two reads of each record, the confirmation, the write and the read-back.
    QCOMPARE(unit_runs, 2 + 1 + 1 + 2 + 1);
}

void TestSmA::unit_swapped_before_the_write_is_not_written_data()
{
    QTest::addColumn<QString>("swapped_in");
    QTest::addColumn<quint8>("type");
    QTest::addColumn<QStringList>("downloads");

    QTest::newRow("unit stays: written") << X << quint8(0x8C) << QStringList{X};
    QTest::newRow("same serial, another product") << X << quint8(0x04) << QStringList{};
    QTest::newRow("same serial, blank record") << X << quint8(0xFF) << QStringList{};
    QTest::newRow("another serial") << Y << quint8(0x8C) << QStringList{};
}

void TestSmA::unit_swapped_before_the_write_is_not_written()
{
    QFETCH(QString, swapped_in);
    QFETCH(quint8, type);
    QFETCH(QStringList, downloads);

    Bench bench;
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    FakeUnits *fake = &bench.fake;
    // The decision is made on X; by the time the write comes up, another unit is there.
    bench.on_dev_conn(1, [worker, fake, swapped_in, type] {
        worker->set_command(SM_A::download);
        const QByteArray otp =
            type == 0xFF ? QByteArray(512, char(0xFF)) : FakeUnits::otp_area(type);
        fake->set_otp(swapped_in, otp);
        fake->set_flash(swapped_in, FakeUnits::image("D2"));
        fake->plug({swapped_in});
    });

    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 2, 10000);
    QVERIFY(bench.stop());

    QCOMPARE(bench.fake.downloads(), downloads);
    QCOMPARE(bench.names().contains("FwDownloading"), !downloads.isEmpty());
    if (downloads.isEmpty())
        QCOMPARE(bench.fake.flash(swapped_in), FakeUnits::image("D2"));
}

void TestSmA::blank_unit_is_never_written()
{
    Bench bench;
    bench.fake.set_otp(X, QByteArray(512, char(0xFF)));
    bench.fake.set_flash(X, FakeUnits::image("D2"));
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("DevConn") >= 2, 10000);
    QVERIFY(bench.stop());

    QVERIFY(bench.worker->connected_device_info().OTP_info.blank);
    QCOMPARE(bench.fake.downloads(), QStringList{});
    QVERIFY(!bench.names().contains("FwDownloading"));
    QCOMPARE(worker->get_command(), SM_A::none);
}

void TestSmA::stop_during_a_write_lets_it_end()
{
    Bench bench;
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.plug({X});
    bench.fake.hold_downloads(true);
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });

    QVERIFY(!worker->is_writing());
    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.fake.calls().filter(" -D ").size() == 1, 10000);
    QVERIFY(worker->is_writing());
    worker->do_stop();
    QVERIFY(!worker->wait(200));
    QVERIFY(worker->is_writing());

    const int runs = bench.fake.calls().size();
    bench.fake.hold_downloads(false);
    QVERIFY(worker->wait(10000));
    QVERIFY(!worker->is_writing());
    QCOMPARE(bench.fake.downloads(), QStringList{X});
    QCOMPARE(bench.fake.flash(X), FakeUnits::image(desired_revision));
    QCOMPARE(bench.names().mid(bench.names().indexOf("FwDownloading")),
             (QStringList{"FwDownloading", "FwDownloaded"}));
    // Nothing was started after the write.
    QCOMPARE(bench.fake.calls().size(), runs);
}

void TestSmA::outcomes_name_their_reason_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<QByteArray>("download_error");
    QTest::addColumn<QByteArray>("readback_error");
    QTest::addColumn<QStringList>("outcome");
    QTest::addColumn<QString>("reason");

    const QByteArray old_image = FakeUnits::image("D2");
    const QByteArray current = FakeUnits::image(desired_revision);
    QTest::newRow("write completes")
        << int(SM_A::download) << old_image << QByteArray() << QByteArray()
        << QStringList{"FwDownloading", "FwDownloaded"} << QString();
    QTest::newRow("write fails")
        << int(SM_A::download) << old_image
        << QByteArray("dfu-util: Invalid DFU suffix signature\n"
                      "dfu-util: dfuse_download: libusb_control_transfer returned -4")
        << QByteArray() << QStringList{"FwDownloading", "FwDownloadFailed", "FwDownloaded"}
        << "FwDownloadFailed: dfuse_download: libusb_control_transfer returned -4";
    QTest::newRow("read-back matches")
        << int(SM_A::upload_and_compare) << current << QByteArray() << QByteArray()
        << QStringList{"FwUploading", "FwUploadedMatches"} << QString();
    QTest::newRow("read-back differs")
        << int(SM_A::upload_and_compare) << one_byte_off(current) << QByteArray() << QByteArray()
        << QStringList{"FwUploading", "FwUploadedDiffers"} << QString();
    QTest::newRow("read-back fails")
        << int(SM_A::upload_and_compare) << current << QByteArray()
        << QByteArray("dfu-util: dfuse_upload: libusb_control_msg returned -4")
        << QStringList{"FwUploading", "FwCheckFailed", "FwUploadedDiffers"}
        << "FwCheckFailed: dfuse_upload: libusb_control_msg returned -4";
}

void TestSmA::outcomes_name_their_reason()
{
    QFETCH(int, command);
    QFETCH(QByteArray, flash);
    QFETCH(QByteArray, download_error);
    QFETCH(QByteArray, readback_error);
    QFETCH(QStringList, outcome);
    QFETCH(QString, reason);

    Bench bench;
    bench.fake.add_unit(X, 0x8C, flash);
    if (!download_error.isEmpty())
        bench.fake.fail_download(X, download_error);
    if (!readback_error.isEmpty())
        bench.fake.fail_readback(X, readback_error);
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker, command] { worker->set_command(SM_A::Command(command)); });

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains(outcome.last()), 10000);
    QVERIFY(bench.stop());

    const QStringList names = bench.names();
    QCOMPARE(names.mid(names.indexOf(outcome.first()), outcome.size()), outcome);
    const QStringList reasons = bench.recorder->details().filter("Failed: ");
    QCOMPARE(reasons, reason.isEmpty() ? QStringList{} : QStringList{reason});
}

void TestSmA::progress_is_reported()
{
    Bench bench;
    bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
    bench.fake.plug({X});
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });
    bench.on_dev_conn(2, [worker] { worker->set_command(SM_A::upload_and_compare); });

    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("FwUploadedMatches"), 1, 10000);
    QVERIFY(bench.stop());
    QCOMPARE(bench.recorder->details().filter("Progress: "),
             (QStringList{"Progress: Download 100 4096", "Progress: Upload 100 4096"}));
}

void TestSmA::hung_run_is_told_and_the_worker_goes_on_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<QString>("reason");

    const QString hung = QString::number(SM_A::run_hung) + " ";
    QTest::newRow("listing") << "list"
                             << QStringList{hung + "dfu-util did not finish listing the units",
                                            QString::number(SM_A::no_problem) + " "}
                             << QString();
    QTest::newRow("write") << "download"
                           << QStringList{hung + "dfu-util stopped responding and was ended",
                                          QString::number(SM_A::no_problem) + " "}
                           << "FwDownloadFailed: dfu-util stopped responding and was ended";
}

void TestSmA::hung_run_is_told_and_the_worker_goes_on()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, problems);
    QFETCH(QString, reason);

    const auto limits = DFU::hang_limit_ms;
    DFU::hang_limit_ms[DFU::list] = 300;
    DFU::hang_limit_ms[DFU::download_FW] = 300;
    {
        Bench bench;
        bench.fake.add_unit(X, 0x8C, FakeUnits::image("D2"));
        bench.fake.plug({X});
        bench.fake.hang(kind, true);
        SM_A *worker = bench.worker.get();
        bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });

        bench.worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(!bench.recorder->problems().isEmpty(), 10000);
        bench.fake.hang(kind, false);
        // The next cycle serves the unit again.
        QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("DevConn") >= (kind == "list" ? 1 : 2),
                                 10000);
        QVERIFY(bench.stop());
        QCOMPARE(bench.recorder->problems(), problems);
        QCOMPARE(bench.recorder->details().filter("Failed: "),
                 reason.isEmpty() ? QStringList{} : QStringList{reason});
    }
    DFU::hang_limit_ms = limits;
}

void TestSmA::bus_problems_are_told_once_per_change_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QByteArray>("listing_error");
    QTest::addColumn<QByteArray>("alternates");
    QTest::addColumn<bool>("otp_fails");
    QTest::addColumn<QStringList>("problems");

    const QByteArray all;
    QTest::newRow("one unit, served")
        << QStringList{X} << QByteArray() << all << false << QStringList{};
    QTest::newRow("no unit") << QStringList{} << QByteArray() << all << false << QStringList{};
    QTest::newRow("a unit this user may not open")
        << QStringList{} << QByteArray("dfu-util: Cannot open DFU device 0483:df11\n") << all
        << false
        << QStringList{QString::number(SM_A::no_access) +
                       " dfu-util: Cannot open DFU device 0483:df11"};
    QTest::newRow("two units") << QStringList{X, Y} << QByteArray() << all << false
                               << QStringList{QString::number(SM_A::several_units) + " "};
    QTest::newRow("a DFU device with other alternate settings")
        << QStringList{X} << QByteArray() << QByteArray("2 1 0") << false
        << QStringList{QString::number(SM_A::not_this_bootloader) + " "};
    QTest::newRow("a unit whose records cannot be read")
        << QStringList{X} << QByteArray() << all << true
        << QStringList{QString::number(SM_A::unreadable_unit) +
                       " dfu-util ended with exit code 74"};
}

void TestSmA::bus_problems_are_told_once_per_change()
{
    QFETCH(QStringList, listed);
    QFETCH(QByteArray, listing_error);
    QFETCH(QByteArray, alternates);
    QFETCH(bool, otp_fails);
    QFETCH(QStringList, problems);

    Bench bench;
    for (const QString &serial : listed) {
        bench.fake.add_unit(serial, 0x8C, FakeUnits::image("D2"));
        if (!alternates.isEmpty())
            bench.fake.set_alternates(serial, alternates);
    }
    if (otp_fails)
        bench.fake.fail_otp(X);
    bench.fake.set_listing_error(listing_error);
    bench.fake.plug(listed);

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.fake.list_calls() >= 5, 10000);
    QCOMPARE(bench.recorder->problems(), problems);

    // Once the bus is empty, the problem is cleared, once.
    bench.fake.set_listing_error(QByteArray());
    bench.fake.plug({});
    const int polls = bench.fake.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.fake.list_calls() >= polls + 3, 10000);
    QVERIFY(bench.stop());
    if (!problems.isEmpty())
        problems << QString::number(SM_A::no_problem) + " ";
    QCOMPARE(bench.recorder->problems(), problems);
}

QTEST_GUILESS_MAIN(TestSmA)
#include "tst_sm_a.moc"
