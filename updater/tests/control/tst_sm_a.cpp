/*
 * Runs the worker SM_A in its own thread against units on a virtual bus and checks what it
 * signals, which dfu-util runs it starts and what ends up in the units. Bench owns the bus, a
 * scratch directory, the worker and its Recorder, and puts a logging shell script in front of
 * dfu-util. A test adds units and faults, starts the worker, waits for recorded names or logged
 * runs, then compares them with the state of the bus. Bus changes and commands tied to a
 * sig_DevConn run inside the worker thread, so they land at a fixed point of its cycle.
 */
#include "control/sm_a.h"
#include "dfu/dfu_command.h"

#include "fake_program.h"
#include "file_io.h"
#include "recorder.h"
#include "vdfu_harness.h"

#include <QElapsedTimer>
#include <QMap>
#include <QtTest>

#include <cstring>
#include <memory>

namespace
{

// X and Y serve both as the serial and as the name of a unit on the bus, because add_unit passes
// the same string for both. That is why plug, unplug, state and flash can be called with a serial.
const QString X = QStringLiteral("3276365C3433");
const QString Y = QStringLiteral("327A36553433");
const QString desired_revision = QStringLiteral("D3");

// Runs a worker with short pauses against the units of a virtual bus; the image
// it writes and compares with is the desired one. Every run of the carried
// dfu-util is logged with its arguments.
struct Bench {
    DFU::Runner runner; // the worker's, with the limits the test asks for
    vdfu_harness::Bus bus;
    QTemporaryDir files;
    const QByteArray carried = vdfu_harness::make_firmware(0x8C, desired_revision);
    // Members are destroyed in reverse order, so the recorder goes first, then the worker, and the
    // directory and the bus last. The destructor ends the thread before any of that, while all of
    // them still exist.
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<Recorder> recorder;

    explicit Bench(bool with_states = false, int rescan_ms = 10, int poll_ms = 10,
                   const DFU::Limits &limits = DFU::Limits())
    {
        // The limits and the replaced programs have to be in the runner before the worker is
        // constructed with it further down.
        runner.limits = limits;
        bus.export_environment();
        // Logs each run, then runs the carried dfu-util. Units named in the unplug file
        // leave the bus all at once, before a listing and not during one. With the
        // marker file the listing shows a DFU device with one alternate setting fewer
        // than the bootloader has. With the left-while-listed file, one listing says what
        // dfu-util says of a unit unplugged while it lists the bus.
        const QByteArray script =
            QByteArray(R"(echo "$*" >> "$0.calls"
case " $* " in *" -l "*)
    if [ -f "$0.unplug" ]; then
        for unit in $(cat "$0.unplug"); do VDFU unplug "$unit" || exit 70; done
        rm "$0.unplug"
    fi
    if [ -f "$0.three-alternates" ]; then DFU_UTIL "$@" | grep -v 'alt=3'; exit 0; fi
    if [ -f "$0.left-while-listed" ]; then
        rm "$0.left-while-listed"
        DFU_UTIL -V
        echo 'dfu-util: Cannot open DFU device 0483:df11' >&2
        exit 0
    fi ;;
esac
exec DFU_UTIL "$@")")
                .replace("DFU_UTIL", "'" + vdfu_harness::dfu_util_path().toUtf8() + "'")
                .replace("VDFU", "'" + vdfu_harness::tool_path().toUtf8() + "'");
        // The file name is part of the protocol: the script derives its log and marker names from
        // $0, and calls() and the tests spell them out as "logged-dfu-util" plus a suffix. With a
        // different name here the log would be looked for in the wrong place and markers would
        // have no effect.
        const QString logged = write_fake_program(files, "logged-dfu-util", script);
        for (auto &entry : runner.commands)
            entry.second.program = logged;
        write_file(files.filePath("firmware.bin"), carried);
        worker.reset(new SM_A(files.filePath("firmware.dfu"), files.filePath("firmware.bin"),
                              files.filePath("uploaded_FW.bin"), runner));
        // Both pauses are set before a test calls start(), so the thread does not see them change.
        // The short defaults of 10 ms keep polling tests quick; tests about pauses pass values far
        // above their own time limits.
        worker->rescan_delay_ms = rescan_ms;
        worker->poll_interval_ms = poll_ms;
        // Attached before the thread starts, so the very first signal is recorded. With
        // with_states the names also contain state entries such as "A4", and expected lists must
        // then include them.
        recorder.reset(new Recorder(worker.get(), with_states));
    }

    // A failing QVERIFY returns from the test function at once, so the thread may still be running
    // here. Stopping again after an explicit stop() does no harm, as waiting for a finished thread
    // returns at once.
    ~Bench() { stop(); }

    bool ok() const { return bus.valid() && files.isValid(); }

    // Returns false if the thread has not ended within 5 seconds. Once it returns true the worker
    // adds no more names or runs, so the record and the call log can be compared with each other.
    bool stop()
    {
        worker->do_stop();
        return worker->wait(5000);
    }

    // A unit named by its serial, of `type` (negative: a blank record), that comes
    // back at once after it left.
    bool add_unit(const QString &serial, int type, const QByteArray &flash,
                  bool plugged = true) const
    {
        // The last argument, 0, is what makes the unit come back without delay after it left.
        vdfu_harness::UnitSetup unit =
            vdfu_harness::unit(serial, flash, vdfu_harness::make_otp(type), 0);
        unit.serial = serial;
        unit.plugged = plugged;
        return bus.create(unit);
    }

    // The product record read of this unit fails, every time.
    bool fail_otp(const QString &name) const
    {
        // A count of 0 for --times means without limit, so the fault also outlasts an unplug and a
        // plug. The address is the one otp_reads() looks for in the log.
        return bus.tool_ok({"fault", name, "transfer-error", "--op", "upload", "--at", "0x1FFF7800",
                            "--times", "0"});
    }

    bool plug(const QString &name) const { return bus.tool_ok({"plug", name}); }
    bool unplug(const QString &name) const { return bus.tool_ok({"unplug", name}); }

    // Whether the unit received a whole write, left and came back.
    bool downloaded(const QString &name) const
    {
        // Both conditions are needed. In the roads row where verification matches, the flash
        // equals the carried image from the start, and only the count of leaves shows that nothing
        // was written. The count must be exactly 1.
        return bus.state(name).value("leaves") == QLatin1String("1") &&
               bus.flash(name, carried.size()) == carried;
    }

    // Runs `action` in the worker thread right after the n-th sig_DevConn.
    template <typename Action> void on_dev_conn(int n, Action action)
    {
        // The counter is shared because the lambda outlives this call and cannot change a captured
        // copy. It starts at registration and is compared for equality, so the action runs once,
        // at the n-th signal, and not at later ones.
        auto seen = std::make_shared<int>(0);
        // DirectConnection is essential. The worker object lives in the thread that created it, so
        // an automatic connection would queue the action to the test thread. Run directly, the
        // action is over before the emit returns, and the worker cannot list the bus halfway
        // through a swap.
        QObject::connect(
            worker.get(), &SM_A::sig_DevConn, worker.get(),
            [seen, n, action] {
                if (++*seen == n)
                    action();
            },
            Qt::DirectConnection);
    }

    QStringList names() const { return recorder->names(); }
    QStringList calls() const
    {
        // One line is one run, since the script echoes all arguments on a single line before it
        // starts dfu-util. A run that hangs or is blocked is therefore already counted.
        return QString::fromUtf8(read_file(files.filePath("logged-dfu-util.calls")))
            .split('\n', Qt::SkipEmptyParts);
    }
    int list_calls() const { return calls().filter(QStringLiteral(" -l")).size(); }
    int otp_reads() const { return calls().filter(QStringLiteral("0x1FFF7800")).size(); }
    // Matches only a read of the whole 4096-byte image. The record read starts at the same address
    // but takes 2048 bytes, so it is not counted. A change in the size of the test image has to be
    // followed here.
    int full_reads() const { return calls().filter(QStringLiteral("0x08000000:4096")).size(); }
};

// Flips the lowest bit of the last byte, so a comparison that stops one byte short would wrongly
// report a match. The data must not be empty.
QByteArray one_byte_off(QByteArray data)
{
    data[data.size() - 1] = char(data.at(data.size() - 1) ^ 0x01);
    return data;
}

// For example, {"NoDevConn", "scanning"} three times gives six names in alternating order; zero
// times gives an empty list.
QStringList repeated(const QStringList &names, int times)
{
    QStringList all;
    for (int i = 0; i < times; ++i)
        all += names;
    return all;
}

} // namespace

// Qt Test calls a slot ending in _data first and then runs the slot without that ending once for
// each row. Every test builds a Bench of its own, so no bus, log or worker state passes from one
// row to the next.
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
    void unit_leaving_during_a_listing_is_no_access_problem();
};

// The column expected is the exact start of the recorded names. then_only lists the names that may
// follow in any number, and an empty list demands silence. downloaded_to holds the serials that
// must have been written; all other listed units must be untouched.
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
    // NoDevConn appears twice in a good read, once at the start and once after readingInfo, just
    // before the new unit is announced. Other tests rely on this when they take a third NoDevConn
    // as the sign that the worker has noticed a change on the bus.
    const QStringList read_well{"NoDevConn", "scanning", "readingInfo", "NoDevConn", "DevConn"};
    const QByteArray old_image = vdfu_harness::make_firmware(0x8C, "D2");
    const QByteArray current = vdfu_harness::make_firmware(0x8C, desired_revision);

    QTest::newRow("no unit") << QStringList{} << QByteArray() << false << int(SM_A::none)
                             << repeated(idle, 3) << idle << QStringList{};
    // The names are the same as with an empty bus: with two units listed, neither readingInfo nor
    // DevConn may appear.
    QTest::newRow("two units are never read")
        << QStringList{X, Y} << old_image << false << int(SM_A::none) << repeated(idle, 3) << idle
        << QStringList{};
    QTest::newRow("new unit read well, then polled")
        << QStringList{X} << old_image << false << int(SM_A::none)
        << (read_well + QStringList{"scanning"}) << QStringList{"scanning"} << QStringList{};
    // then_only is empty, so after the last "scanning" not a single name may be recorded even
    // though the polls go on.
    QTest::newRow("read failed, then silence while it stays")
        << QStringList{X} << old_image << true << int(SM_A::none)
        << QStringList{"NoDevConn", "scanning",    "readingInfo",
                       "NoDevConn", "DeviceError", "scanning"}
        << QStringList{} << QStringList{};
    // The unit leaves and returns after the write, hence the second full read. The command is tied
    // to the first DevConn only, so the second announcement does not start another download.
    QTest::newRow("download, then the unit is read again")
        << QStringList{X} << old_image << false << int(SM_A::download)
        << (read_well + QStringList{"FwDownloading", "FwDownloaded"} + read_well +
            QStringList{"scanning"})
        << QStringList{"scanning"} << QStringList{X};
    // A verification does not make the unit leave, so only "scanning" follows and no second
    // readingInfo.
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
    QVERIFY(bench.ok());
    for (const QString &serial : listed)
        QVERIFY(bench.add_unit(serial, 0x8C, flash));
    // The fault is set on X only, so a row that uses it has to list X.
    if (otp_fails)
        QVERIFY(bench.fail_otp(X));
    if (command != SM_A::none) {
        SM_A *worker = bench.worker.get();
        // Giving the command inside the signal means it is pending before the worker begins its
        // next poll, which keeps the order of names the same in every run.
        bench.on_dev_conn(1, [worker, command] { worker->set_command(SM_A::Command(command)); });
    }

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().size() >= expected.size(), 10000);
    // A few more polls, to see what the worker does while nothing changes.
    const int polls = bench.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.list_calls() >= polls + 4, 10000);
    // The worker has to be stopped first, because the checks below compare the recorded names with
    // the call log and both would otherwise keep growing.
    QVERIFY(bench.stop());

    const QStringList names = bench.names();
    // Only the start is compared exactly. How many polls fit in before the stop depends on timing,
    // so the names after it are just checked against then_only.
    QCOMPARE(names.mid(0, expected.size()), expected);
    for (const QString &name : names.mid(expected.size()))
        QVERIFY2(then_only.contains(name),
                 qPrintable("unexpected " + name + " in " + names.join(' ')));
    // Each write is preceded by a fresh read of the product record.
    QCOMPARE(bench.otp_reads(), names.count("readingInfo") + names.count("FwDownloading"));
    for (const QString &serial : listed) {
        QCOMPARE(bench.bus.written(serial), downloaded_to.contains(serial));
        QCOMPARE(bench.downloaded(serial), downloaded_to.contains(serial));
    }
    // Ties each FwUploading signal to one real read of the whole image, so a verdict cannot be
    // announced without reading the flash.
    QCOMPARE(bench.full_reads(), names.count("FwUploading"));
}

void TestSmA::first_pass_does_not_sleep()
{
    // With a pause of 60 seconds between scans, a "scanning" within 5 seconds can only come from a
    // first pass that did not pause.
    Bench bench(false, 60000);
    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("scanning"), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("NoDevConn"), 2, 5000);
    // The second pass pauses before it scans again; a stop cuts the pause short.
    QVERIFY(bench.worker->isRunning());
    bench.worker->do_stop();
    QVERIFY(bench.worker->wait(3000));
    // The interrupted pause must lead to the end of the thread and not to one more scan.
    QCOMPARE(bench.recorder->count("scanning"), 1);
}

// The expected type follows the product record and not the firmware: in the second row the record
// says 0x8C and the firmware 0x2B, and 0x8C is expected. The quint8 casts are needed because Qt
// Test insists that a value has the type of its column.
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
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    QVERIFY(bench.add_unit(Y, otp_type,
                           vdfu_harness::make_firmware(firmware_type, firmware_revision), false));
    const Bench *on = &bench;
    // The swap is complete before the worker lists the bus again, so it never sees an empty bus
    // and has to notice the change by other means than an absence. Y is plugged in only if X
    // really left.
    bench.on_dev_conn(1, [on] { on->unplug(X) && on->plug(Y); });

    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 2, 10000);
    QVERIFY(bench.stop());

    QStringList names = bench.names();
    // Cuts the record down to the stretch from the first DevConn to the second, both included.
    // After the first cut DevConn stands at index 0, so the next search begins at 1.
    names = names.mid(names.indexOf("DevConn"));
    names = names.mid(0, names.indexOf("DevConn", 1) + 1);
    // There is no "A1" between "A4" and "A2", and just one "scanning": the new unit is read in the
    // same pass that discovers it.
    const QStringList expected{"DevConn",     "A4",        "A2",     "scanning",
                               "readingInfo", "NoDevConn", "DevConn"};
    QCOMPARE(names, expected);
    QCOMPARE(bench.otp_reads(), 2);

    // Taken after the stop, so it is the record of the second read. Anything left over from X,
    // such as its revision D2, would show here.
    const DFU::DeviceInfo info = bench.worker->connected_device_info();
    QVERIFY(info.valid);
    QCOMPARE(int(info.device_type), expected_type);
    QCOMPARE(info.FW_revision, expected_revision);
}

void TestSmA::faulty_unit_is_left_alone_until_it_goes()
{
    Bench bench(true);
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    QVERIFY(bench.fail_otp(X));

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains("A7"), 10000);
    const int polls = bench.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.list_calls() >= polls + 4, 10000);
    // At least four polls have gone by with the unit still listed, yet its record was read only
    // once.
    QCOMPARE(bench.otp_reads(), 1);
    QCOMPARE(bench.names().mid(bench.names().indexOf("A7")), (QStringList{"A7", "scanning"}));

    QVERIFY(bench.unplug(X));
    // The failed read accounts for two NoDevConn, so the third tells that the worker has seen the
    // unit go. Plugging it in earlier could hide the gap, and the worker would go on leaving the
    // unit alone.
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("NoDevConn") >= 3, 10000);
    QVERIFY(bench.plug(X));
    QTRY_COMPARE_WITH_TIMEOUT(bench.otp_reads(), 2, 10000);
    // The fault is still in place, so the second read fails as well and gives a second
    // DeviceError.
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DeviceError"), 2, 10000);
}

void TestSmA::command_reaches_only_its_unit_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("listed_then");

    // Each list holds the serials on the bus after the change. The three changes are combined with
    // both commands, which gives six rows.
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
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    QVERIFY(bench.add_unit(Y, 0x8C, vdfu_harness::make_firmware(0x8C, "D2"), false));
    SM_A *worker = bench.worker.get();
    const Bench *on = &bench;
    // The command is given while the worker still holds X, and the bus changes
    // before the worker gets to it.
    bench.on_dev_conn(1, [worker, on, command, listed_then] {
        // The command is set before the bus changes, as it would be by someone who decided while X
        // was still there. Both steps end before the worker continues, so it meets the command and
        // the new bus together.
        worker->set_command(SM_A::Command(command));
        if (!listed_then.contains(X))
            on->unplug(X);
        if (listed_then.contains(Y))
            on->plug(Y);
    });

    bench.worker->start();
    // Two NoDevConn belong to the first read; the third comes when the change is noticed. The
    // further polls give a command that was wrongly kept the time to start a run.
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("NoDevConn") >= 3, 10000);
    const int polls = bench.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.list_calls() >= polls + 3, 10000);
    // Only the swap leaves a single unit on the bus, and that unit must be announced like any new
    // one. With no unit or with two, DevConn stays at 1.
    if (listed_then.size() == 1)
        QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 2, 10000);
    QVERIFY(bench.stop());

    QVERIFY(!bench.bus.written(X));
    QVERIFY(!bench.bus.written(Y));
    QCOMPARE(bench.full_reads(), 0);
    const QStringList names = bench.names();
    QVERIFY2(!names.contains("FwDownloading") && !names.contains("FwUploading"),
             qPrintable(names.join(' ')));
    // A verification that could not be made counts as a difference, so the
    // state machine does not wait for it forever.
    QCOMPARE(names.count("FwUploadedDiffers"), command == SM_A::upload_and_compare ? 1 : 0);
    // The command has to be used up as well as refused. Left pending, it could be carried out on
    // the next unit that is announced.
    QCOMPARE(worker->get_command(), SM_A::none);
}

void TestSmA::command_for_an_earlier_read_is_dropped()
{
    Bench bench;
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    SM_A *worker = bench.worker.get();
    const Bench *on = &bench;
    // Shared by the two callbacks, which both run in the worker thread. It carries the value
    // connected_device_info() stored during the first announcement over to the second.
    auto first = std::make_shared<quint64>(0);
    bench.on_dev_conn(1, [worker, on, first] {
        worker->connected_device_info(first.get());
        on->unplug(X);
    });
    // The unit on the bus is the same X with the same serial, so only the value from the first
    // read tells that this command was meant for an earlier state.
    bench.on_dev_conn(2, [worker, first] { worker->set_command(SM_A::download, *first); });

    bench.worker->start();
    // The worker must have noticed the departure before X returns, otherwise there would be no
    // second read and the stored value would still be current.
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("NoDevConn") >= 3, 10000);
    QVERIFY(bench.plug(X));
    // The first DevConn is the initial read and the second follows the plug. The third comes after
    // the command was dropped, since the unit is then read again, and it shows that the worker has
    // dealt with the command.
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 3, 10000);
    QVERIFY(bench.stop());

    QVERIFY(!bench.bus.written(X));
    QVERIFY(!bench.names().contains("FwDownloading"));
}

void TestSmA::stop_ends_the_thread_promptly_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("by_destructor");

    // One idle state without a unit, one after a good read and one after a failed read, each ended
    // by do_stop and by the destructor.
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
        QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
        if (state == "A7")
            QVERIFY(bench.fail_otp(X));
    }
    bench.worker->start();
    // "A1" must be seen twice because the first pass does not pause; the 60-second pause belongs
    // to the second. "A4" and "A7" are followed by the poll pause, so their first appearance is
    // enough.
    if (state == "A1")
        QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("A1"), 2, 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains(state), 10000);

    QElapsedTimer clock;
    clock.start();
    if (by_destructor) {
        // reset() deletes the old worker, whose destructor has to end the running thread. A fresh
        // worker that is never started takes its place because the destructor of Bench still calls
        // stop() through this pointer.
        bench.worker.reset(new SM_A(QString(), QString(), QString(), bench.runner));
    } else {
        bench.worker->do_stop();
        QVERIFY(bench.worker->wait(5000));
    }
    // The limit of 3 seconds is far below the 60-second pause, so passing means that the pause was
    // cut short.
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
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    SM_A *worker = bench.worker.get();
    // Shared because, with the announcement, the clock is started in the worker thread and read
    // here later. It is read only after the run has been recorded, so it has been started by then.
    auto given = std::make_shared<QElapsedTimer>();
    if (!while_pausing)
        bench.on_dev_conn(1, [worker, command, given] {
            given->start();
            worker->set_command(SM_A::Command(command));
        });

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains("A4"), 10000);
    // Here the command comes from the test thread after "A4" was recorded, so it has to wake a
    // worker that is in its pause or about to enter it.
    if (while_pausing) {
        given->start();
        worker->set_command(SM_A::Command(command));
    }
    const QString run = command == SM_A::download ? "FwDownloading" : "FwUploading";
    // The timeout stays below the 5-second poll, so a command that is only picked up when the
    // pause runs out fails the test.
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count(run), 1, 4000);
    QVERIFY2(given->elapsed() < 1000, qPrintable(QString::number(given->elapsed())));
}

void TestSmA::every_unit_run_names_its_serial()
{
    Bench bench;
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });
    // The second DevConn comes after the write, once the unit has returned and been read again, so
    // the read-back finds the new image and matches.
    bench.on_dev_conn(2, [worker] { worker->set_command(SM_A::upload_and_compare); });

    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("FwUploadedMatches"), 1, 10000);
    QVERIFY(bench.stop());

    QCOMPARE(worker->connected_device_info().serial, X);
    int unit_runs = 0;
    for (const QString &call : bench.calls()) {
        // Listings are left out because they look at the whole bus and name no unit.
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

    // This row is the control: the same product record is loaded again and the write must go
    // through, so the refusals in the other rows come from what changed and not from the loading.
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
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    // The column is a quint8 and cannot hold a negative number, so 0xFF stands for a blank record
    // and is turned into the -1 that make_otp and add_unit expect.
    const int swapped_type = type == 0xFF ? -1 : type;
    if (swapped_in != X)
        QVERIFY(bench.add_unit(swapped_in, swapped_type, vdfu_harness::make_firmware(0x8C, "D2"),
                               false));
    const QString otp = bench.files.filePath("swapped-otp.bin");
    QVERIFY(write_file(otp, vdfu_harness::make_otp(swapped_type)));
    SM_A *worker = bench.worker.get();
    const Bench *on = &bench;
    // The decision is made on X; by the time the write comes up, another unit is there.
    bench.on_dev_conn(1, [worker, on, swapped_in, otp] {
        worker->set_command(SM_A::download);
        if (swapped_in == X) {
            // The record is replaced in place, without the unit leaving the bus. Serial and
            // listing stay the same, so only reading the product record again before the write can
            // reveal the change.
            on->bus.tool_ok({"load", X, "otp", otp});
        } else {
            on->unplug(X);
            on->plug(swapped_in);
        }
    });

    bench.worker->start();
    // A second announcement is due in every row, either because the written unit returned, because
    // the unit was read again after the refusal, or because the other unit was read. It marks the
    // point where the command has been settled.
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("DevConn"), 2, 10000);
    QVERIFY(bench.stop());

    // A refused write must not even be announced, so the check has to come before FwDownloading is
    // signalled.
    QCOMPARE(bench.names().contains("FwDownloading"), !downloads.isEmpty());
    QCOMPARE(bench.bus.written(X), downloads.contains(X));
    QCOMPARE(bench.downloaded(X), downloads.contains(X));
    if (swapped_in != X)
        QVERIFY(!bench.bus.written(swapped_in));
}

void TestSmA::blank_unit_is_never_written()
{
    Bench bench;
    QVERIFY(bench.add_unit(X, -1, vdfu_harness::make_firmware(0x8C, "D2")));
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });

    bench.worker->start();
    // A blank record is still a successful read, so the unit is announced and the command can be
    // given. The second DevConn shows that the command was taken up and turned down.
    QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("DevConn") >= 2, 10000);
    QVERIFY(bench.stop());

    QVERIFY(bench.worker->connected_device_info().OTP_info.blank);
    QVERIFY(!bench.bus.written(X));
    QVERIFY(!bench.names().contains("FwDownloading"));
    QCOMPARE(worker->get_command(), SM_A::none);
}

void TestSmA::stop_during_a_write_lets_it_end()
{
    Bench bench;
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    // The write stops at its first block until the fault is cleared.
    QVERIFY(bench.bus.tool_ok({"fault", X, "busy", "--op", "program", "--at", "0x08000000"}));
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });

    QVERIFY(!worker->is_writing());
    bench.worker->start();
    // The script logs a run before starting dfu-util, so one logged "-D" means that the write has
    // begun. The busy fault then holds it there for the checks that follow.
    QTRY_VERIFY_WITH_TIMEOUT(bench.calls().filter(" -D ").size() == 1, 10000);
    QVERIFY(worker->is_writing());
    worker->do_stop();
    // Here a wait that times out is the wanted result: a stop request must not end the thread, or
    // the write with it, while the unit is being programmed.
    QVERIFY(!worker->wait(200));
    QVERIFY(worker->is_writing());

    // Counted while the write is still blocked, so any listing or read started after it would make
    // the final count larger.
    const int runs = bench.calls().size();
    QVERIFY(bench.bus.tool_ok({"clear", X}));
    QVERIFY(worker->wait(10000));
    QVERIFY(!worker->is_writing());
    QVERIFY(bench.downloaded(X));
    // Without the stop, a download is followed by a new scan and read. Here the record has to end
    // with FwDownloaded.
    QCOMPARE(bench.names().mid(bench.names().indexOf("FwDownloading")),
             (QStringList{"FwDownloading", "FwDownloaded"}));
    // Nothing was started after the write.
    QCOMPARE(bench.calls().size(), runs);
}

void TestSmA::outcomes_name_their_reason_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("flash");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("outcome");
    QTest::addColumn<QString>("reason");

    const QByteArray old_image = vdfu_harness::make_firmware(0x8C, "D2");
    const QByteArray current = vdfu_harness::make_firmware(0x8C, desired_revision);
    QTest::newRow("write completes") << int(SM_A::download) << old_image << QString()
                                     << QStringList{"FwDownloading", "FwDownloaded"} << QString();
    // FwDownloaded follows FwDownloadFailed, so it marks the end of the attempt and not its
    // success; only the absence of the failure signal tells that the write went well. The address
    // lies 2048 bytes into the 4096-byte image, so the fault strikes partway through.
    QTest::newRow("write fails")
        << int(SM_A::download) << old_image << "transfer-error --op program --at 0x08000800"
        << QStringList{"FwDownloading", "FwDownloadFailed", "FwDownloaded"}
        << "FwDownloadFailed: dfuse_download: libusb_control_transfer returned -1";
    QTest::newRow("read-back matches")
        << int(SM_A::upload_and_compare) << current << QString()
        << QStringList{"FwUploading", "FwUploadedMatches"} << QString();
    QTest::newRow("read-back differs")
        << int(SM_A::upload_and_compare) << one_byte_off(current) << QString()
        << QStringList{"FwUploading", "FwUploadedDiffers"} << QString();
    QTest::newRow("read-back fails")
        // Past the first 2048 bytes, which the record read takes as well.
        << int(SM_A::upload_and_compare) << current << "transfer-error --op upload --at 0x08000800"
        << QStringList{"FwUploading", "FwCheckFailed", "FwUploadedDiffers"}
        << "FwCheckFailed: dfuse_upload: libusb_control_msg returned -1";
}

void TestSmA::outcomes_name_their_reason()
{
    QFETCH(int, command);
    QFETCH(QByteArray, flash);
    QFETCH(QString, fault);
    QFETCH(QStringList, outcome);
    QFETCH(QString, reason);

    Bench bench;
    QVERIFY(bench.add_unit(X, 0x8C, flash));
    if (!fault.isEmpty())
        QVERIFY(bench.bus.tool_ok(QStringList{"fault", X} + fault.split(' ')));
    // The fault column is one string split at spaces, so "transfer-error --op program" becomes
    // three arguments. No argument may therefore contain a space itself.
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker, command] { worker->set_command(SM_A::Command(command)); });

    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.names().contains(outcome.last()), 10000);
    QVERIFY(bench.stop());

    const QStringList names = bench.names();
    QCOMPARE(names.mid(names.indexOf(outcome.first()), outcome.size()), outcome);
    // The filter catches both FwDownloadFailed and FwCheckFailed, so a row with an empty reason
    // also proves that no failure was signalled.
    const QStringList reasons = bench.recorder->details().filter("Failed: ");
    QCOMPARE(reasons, reason.isEmpty() ? QStringList{} : QStringList{reason});
}

void TestSmA::progress_is_reported()
{
    Bench bench;
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    SM_A *worker = bench.worker.get();
    bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });
    bench.on_dev_conn(2, [worker] { worker->set_command(SM_A::upload_and_compare); });

    bench.worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(bench.recorder->count("FwUploadedMatches"), 1, 10000);
    QVERIFY(bench.stop());
    // How many steps arrive depends on how dfu-util's output is read; each phase
    // rises to its end, the write before the read-back.
    QStringList phases;
    QMap<QString, QPair<int, qint64>> last;
    for (const QString &line : bench.recorder->details().filter("Progress: ")) {
        // "Progress: Download 100 4096", for example, becomes the phase "Download", 100 percent
        // and 4096 bytes.
        const QStringList step = line.mid(int(strlen("Progress: "))).split(' ');
        QCOMPARE(step.size(), 3);
        const QPair<int, qint64> now(step[1].toInt(), step[2].toLongLong());
        // A phase is added whenever the name differs from the one before, so a phase that came
        // back later would appear twice and fail the comparison below. Within a phase neither
        // percent nor bytes may fall, but equal values are allowed.
        if (phases.isEmpty() || phases.last() != step[0])
            phases << step[0];
        else
            QVERIFY2(now.first >= last[step[0]].first && now.second >= last[step[0]].second,
                     qPrintable(line));
        last[step[0]] = now;
    }
    QCOMPARE(phases, (QStringList{"Download", "Upload"}));
    // The last step must reach 100 percent and the full 4096 bytes of the image, so a phase that
    // stops reporting early is caught.
    QCOMPARE(last.value("Download"), qMakePair(100, qint64(4096)));
    QCOMPARE(last.value("Upload"), qMakePair(100, qint64(4096)));
}

void TestSmA::hung_run_is_told_and_the_worker_goes_on_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<QString>("reason");

    // The Recorder writes a problem as its number, a space and its text. A problem without text
    // therefore ends in a space, which these strings have to reproduce.
    const QString hung = QString::number(SM_A::run_hung) + " ";
    QTest::newRow("listing") << "--op list"
                             << QStringList{hung + "dfu-util did not finish listing the units",
                                            QString::number(SM_A::no_problem) + " "}
                             << QString();
    // dfu-util's warnings about the raw image are no reason: nothing else was said.
    const QString ended = "dfu-util stopped responding and was ended";
    // A hung write is told twice, as a problem of the bus and as the reason of the failed
    // download. A hung listing fails no command, so its row expects no reason.
    QTest::newRow("write") << "--op program --at 0x08000000"
                           << QStringList{hung + ended, QString::number(SM_A::no_problem) + " "}
                           << "FwDownloadFailed: " + ended;
}

void TestSmA::hung_run_is_told_and_the_worker_goes_on()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, problems);
    QFETCH(QString, reason);

    DFU::Limits limits;
    // Only the two kinds of run that are made to hang get a short limit; the others keep their
    // defaults.
    limits.hang_limit_ms[DFU::list] = 300;
    limits.hang_limit_ms[DFU::download_FW] = 300;
    {
        Bench bench(false, 10, 10, limits);
        QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
        QVERIFY(bench.bus.tool_ok(QStringList{"fault", X, "hang"} + kind.split(' ')));
        SM_A *worker = bench.worker.get();
        bench.on_dev_conn(1, [worker] { worker->set_command(SM_A::download); });

        bench.worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(!bench.recorder->problems().isEmpty(), 10000);
        // The fault is removed only after the hang was told, so the worker has to end the hung run
        // by its own limit.
        QVERIFY(bench.bus.tool_ok({"clear", X}));
        // The next cycle serves the unit again.
        QTRY_VERIFY_WITH_TIMEOUT(bench.recorder->count("DevConn") >= (kind == "--op list" ? 1 : 2),
                                 10000);
        // Stopping first makes the list of problems final. It must hold the hang once, however
        // many listings hung before the fault was cleared, and then its clearing.
        QVERIFY(bench.stop());
        QCOMPARE(bench.recorder->problems(), problems);
        QCOMPARE(bench.recorder->details().filter("Failed: "),
                 reason.isEmpty() ? QStringList{} : QStringList{reason});
    }
}

void TestSmA::bus_problems_are_told_once_per_change_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("three_alternates");
    QTest::addColumn<bool>("otp_fails");
    QTest::addColumn<QStringList>("problems");

    QTest::newRow("one unit, served")
        << QStringList{X} << QString() << false << false << QStringList{};
    // An empty bus is no problem, and neither is a unit that can be served, so both rows expect no
    // signal at all.
    QTest::newRow("no unit") << QStringList{} << QString() << false << false << QStringList{};
    QTest::newRow("a unit this user may not open")
        << QStringList{X} << "no-permission" << false << false
        << QStringList{QString::number(SM_A::no_access) +
                       " dfu-util: Cannot open DFU device 0483:df11"};
    QTest::newRow("two units") << QStringList{X, Y} << QString() << false << false
                               << QStringList{QString::number(SM_A::several_units) + " "};
    QTest::newRow("a DFU device with other alternate settings")
        << QStringList{X} << QString() << true << false
        << QStringList{QString::number(SM_A::not_this_bootloader) + " "};
    // The text is the message dfu-util printed for the failed read, passed on with the problem.
    QTest::newRow("a unit whose records cannot be read")
        << QStringList{X} << QString() << false << true
        << QStringList{QString::number(SM_A::unreadable_unit) +
                       " dfuse_upload: libusb_control_msg returned -1"};
}

void TestSmA::bus_problems_are_told_once_per_change()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, fault);
    QFETCH(bool, three_alternates);
    QFETCH(bool, otp_fails);
    QFETCH(QStringList, problems);

    Bench bench;
    for (const QString &serial : listed) {
        QVERIFY(bench.add_unit(serial, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
        if (!fault.isEmpty())
            QVERIFY(bench.bus.tool_ok({"fault", serial, fault}));
    }
    if (three_alternates)
        QVERIFY(write_file(bench.files.filePath("logged-dfu-util.three-alternates"), "1"));
    if (otp_fails)
        QVERIFY(bench.fail_otp(X));

    bench.worker->start();
    // With at least five listings the same problem is met again and again, so the exact comparison
    // shows that it is told only once while it lasts.
    QTRY_VERIFY_WITH_TIMEOUT(bench.list_calls() >= 5, 10000);
    QCOMPARE(bench.recorder->problems(), problems);

    // Once the bus is empty, the problem is cleared, once.
    const QString unplug = bench.files.filePath("logged-dfu-util.unplug");
    // The worker may run the script at any moment. Writing under another name and renaming makes
    // the list appear complete, so the script cannot read half of it and unplug only one of two
    // units, which would leave the other to be read.
    QVERIFY(write_file(unplug + ".new", listed.join(' ').toUtf8()));
    QVERIFY(QFile::rename(unplug + ".new", unplug));
    // The script removes the file after the last unplug and before it lists, so its absence means
    // that the bus is empty. With no units the file is empty and is removed just the same.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(unplug), 10000);
    const int polls = bench.list_calls();
    QTRY_VERIFY_WITH_TIMEOUT(bench.list_calls() >= polls + 3, 10000);
    QVERIFY(bench.stop());
    // The clearing is expected only where a problem was told before; a bus that had none must stay
    // silent here too.
    if (!problems.isEmpty())
        problems << QString::number(SM_A::no_problem) + " ";
    QCOMPARE(bench.recorder->problems(), problems);
}

void TestSmA::unit_leaving_during_a_listing_is_no_access_problem()
{
    Bench bench;
    QVERIFY(bench.add_unit(X, 0x8C, vdfu_harness::make_firmware(0x8C, "D2")));
    // The marker works once, as the script deletes it before printing the message. The text is the
    // one the no_access row expects, but there the fault lasts, while here the next listing shows
    // the unit again.
    QVERIFY(write_file(bench.files.filePath("logged-dfu-util.left-while-listed"), "1"));
    bench.worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(bench.list_calls() >= 5, 10000);
    QVERIFY(bench.stop());
    // If the marker were still there, the faked listing would never have happened and the empty
    // list of problems below would prove nothing.
    QVERIFY(!QFile::exists(bench.files.filePath("logged-dfu-util.left-while-listed")));
    QCOMPARE(bench.recorder->problems(), QStringList{});
}

// Builds a main() with a QCoreApplication, so no display is needed. The moc file has to be
// included after it because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestSmA)
#include "tst_sm_a.moc"
