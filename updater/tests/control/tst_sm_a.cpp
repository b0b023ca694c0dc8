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

QTEST_GUILESS_MAIN(TestSmA)
#include "tst_sm_a.moc"
