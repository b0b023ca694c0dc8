/*
 * Drives a real SM_A worker against a virtual USB bus and checks which of its signals reach the
 * debug trace. Messages travel from the worker thread through the installed Qt message handler
 * into a shared list, from which the trace lines are picked out. The recorder counts the signals
 * separately, so the test can wait for a count and then show that the trace stayed shorter. The
 * steps build on each other: no unit, a good unit, a compare, a write, then a unit that cannot be
 * read.
 */
#include "control/sm_a.h"
#include "dfu/dfu_command.h"

#include "file_io.h"
#include "recorder.h"
#include "vdfu_harness.h"

#include <QMutex>
#include <QtTest>

// The worker's trace remembers, process-wide, whether anything was traced yet,
// so it is tested in a process of its own, as one story from program start.

namespace
{

const QString X = QStringLiteral("3276365C3433");
const QString Z = QStringLiteral("0A1B2C3D4E5F");

// The handler runs on whichever thread logs, so the worker and the test can reach the list at the
// same time.
QMutex log_mutex;
QStringList log_lines;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&log_mutex);
    log_lines << message;
}

QStringList trace_lines()
{
    QMutexLocker lock(&log_mutex);
    QStringList lines;
    // A message looks like "SM_A: /sig_NoDevConn" with its quotes. Dropping the first 12
    // characters and the closing quote leaves NoDevConn.
    for (const QString &line : log_lines)
        if (line.startsWith("\"SM_A: /sig_"))
            lines << line.mid(12).chopped(1);
    return lines;
}

} // namespace

class TestSmATrace : public QObject
{
    Q_OBJECT

  private slots:
    void only_changes_are_traced_after_the_first_line();
};

void TestSmATrace::only_changes_are_traced_after_the_first_line()
{
    if (!QFileInfo(vdfu_harness::dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    qInstallMessageHandler(collect);
    DFU::Runner runner;
    for (auto &entry : runner.commands)
        entry.second.program = vdfu_harness::dfu_util_path();
    vdfu_harness::Bus bus;
    QVERIFY(bus.valid());
    bus.export_environment();
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QByteArray carried = vdfu_harness::make_firmware(0x8C, "D3");
    QVERIFY(write_file(files.filePath("firmware.bin"), carried));
    SM_A worker(files.filePath("firmware.dfu"), files.filePath("firmware.bin"),
                files.filePath("uploaded_FW.bin"), runner);
    worker.rescan_delay_ms = 10;
    worker.poll_interval_ms = 10;
    Recorder recorder(&worker);

    // The worker thread is not running yet, so the list is used here without the mutex.
    log_lines.clear();
    worker.enable_debug_output();
    QCOMPARE(log_lines,
             QStringList{"SM_A: Adding connections to show debug output (state transitions)"});

    // No unit: the first line only, however often the worker scans.
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count("scanning") >= 5, 10000);
    QCOMPARE(trace_lines(), QStringList{"NoDevConn"});

    // A unit read well: not the sig_NoDevConn emitted between the two lines.
    // It comes back at once after the write's leave request, and is read again.
    vdfu_harness::UnitSetup x = vdfu_harness::unit("x", carried, vdfu_harness::make_otp(0x8C), 0);
    x.serial = X;
    QVERIFY(bus.create(x));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DevConn"), 1, 10000);
    QCOMPARE(trace_lines(), (QStringList{"NoDevConn", "readingInfo", "DevConn"}));

    worker.set_command(SM_A::upload_and_compare);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("FwUploadedMatches"), 1, 10000);
    worker.set_command(SM_A::download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DevConn"), 2, 10000);

    // A failed read: its first line only.
    vdfu_harness::UnitSetup z = vdfu_harness::unit("z", carried, vdfu_harness::make_otp(0x8C));
    z.serial = Z;
    // Created unplugged, so that the fault is in place before the worker can find the unit.
    z.plugged = false;
    QVERIFY(bus.create(z));
    QVERIFY(bus.tool_ok(
        {"fault", "z", "transfer-error", "--op", "upload", "--at", "0x1FFF7800", "--times", "0"}));
    QVERIFY(bus.tool_ok({"unplug", "x"}));
    QVERIFY(bus.tool_ok({"plug", "z"}));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DeviceError"), 1, 10000);
    QVERIFY(bus.tool_ok({"unplug", "z"}));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count("NoDevConn") >= 6, 10000);
    worker.do_stop();
    // Once the thread has ended, no further trace line can arrive while the whole list is
    // compared.
    QVERIFY(worker.wait(5000));

    // The list ends with readingInfo: DeviceError is not traced, nor is a second NoDevConn,
    // although the recorder counted one and at least six of them.
    QCOMPARE(trace_lines(), (QStringList{"NoDevConn", "readingInfo", "DevConn", "FwUploading",
                                         "FwUploadedMatches", "FwDownloading", "FwDownloaded",
                                         "readingInfo", "DevConn", "readingInfo"}));
    QVERIFY(recorder.count("scanning") > 5);
    QCOMPARE(bus.flash("x", carried.size()), carried);
    // Exactly one image was programmed, so the compare and the second read wrote nothing.
    QCOMPARE(bus.state("x").value("bytes_programmed"), QString::number(carried.size()));
    QCOMPARE(bus.state("x").value("leaves"), QString("1"));
    QVERIFY(!bus.written("z"));
}

QTEST_GUILESS_MAIN(TestSmATrace)
#include "tst_sm_a_trace.moc"
