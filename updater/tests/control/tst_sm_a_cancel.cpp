#include "control/sm_a.h"
#include "dfu/dfu_command.h"

#include "file_io.h"
#include "log_capture.h"
#include "recorder.h"
#include "vdfu_harness.h"

#include <QtTest>

// Cancelled runs stay cancelled for the rest of the process, so this is a process of its own.

namespace
{

const QString X = QStringLiteral("3276365C3433");
// The write stands at this sector until the test lets it go on: the stop and the cancel
// then reach the worker in the middle of the write, whatever the machine's load.
const qint64 held_at = 0x20000;
const int image_size = 0x40000;

qint64 bytes_programmed(const vdfu_harness::Bus &bus)
{
    return bus.state("x").value("bytes_programmed").toLongLong();
}

} // namespace

class TestSmACancel : public QObject
{
    Q_OBJECT

  private slots:
    void stop_and_cancel_during_the_write_let_it_end();
};

// As a shutdown would send them: a stop to the worker and a cancel to its dfu-util runs
// while the virtual bootloader is being written. A write cut short leaves the unit without
// complete firmware, so the write goes on to its end.
void TestSmACancel::stop_and_cancel_during_the_write_let_it_end()
{
    if (!QFileInfo(vdfu_harness::dfu_util_path()).isExecutable())
        QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
    LogCapture log;
    DFU::Runner runner;
    for (auto &entry : runner.commands)
        entry.second.program = vdfu_harness::dfu_util_path();
    vdfu_harness::Bus bus;
    QVERIFY(bus.valid());
    bus.export_environment();
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QByteArray carried = vdfu_harness::make_firmware(0x8C, "D3", image_size);
    QVERIFY(write_file(files.filePath("firmware.bin"), carried));

    // At a tenth of the ROM's pace, so that the rest of the write takes a while and
    // reports its progress to the runner all along.
    vdfu_harness::UnitSetup x = vdfu_harness::unit(
        "x", vdfu_harness::make_firmware(0x8C, "D2", image_size), vdfu_harness::make_otp(0x8C));
    x.serial = X;
    x.timing = QStringLiteral("demo");
    QVERIFY(bus.create(x));
    QVERIFY(bus.tool_ok({"fault", "x", "busy", "--op", "program", "--at",
                         "0x" + QString::number(0x08000000 + held_at, 16)}));

    SM_A worker(files.filePath("firmware.dfu"), files.filePath("firmware.bin"),
                files.filePath("uploaded_FW.bin"), runner);
    worker.rescan_delay_ms = 10;
    worker.poll_interval_ms = 10;
    Recorder recorder(&worker);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DevConn"), 1, 20000);
    worker.set_command(SM_A::download);
    QTRY_VERIFY_WITH_TIMEOUT(bytes_programmed(bus) >= held_at - 2048, 60000);
    QVERIFY(runner.write_in_progress());

    worker.do_stop();
    runner.cancel_runs();
    QVERIFY(runner.runs_cancelled());
    QVERIFY(bus.tool_ok({"clear", "x"}));
    QVERIFY(worker.wait(120000));

    QCOMPARE(recorder.count("FwDownloaded"), 1);
    QCOMPARE(recorder.count("FwDownloadFailed"), 0);
    QCOMPARE(bytes_programmed(bus), qint64(image_size));
    QVERIFY(bus.flash("x", image_size) == carried);
    QVERIFY2(log.lines().filter("Killing").isEmpty(), qPrintable(log.joined()));
    QVERIFY(!runner.write_in_progress());
}

QTEST_GUILESS_MAIN(TestSmACancel)
#include "tst_sm_a_cancel.moc"
