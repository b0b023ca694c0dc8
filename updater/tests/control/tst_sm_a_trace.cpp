#include "control/sm_a.h"
#include "fake_units.h"
#include "recorder.h"

#include <QMutex>
#include <QtTest>

// The worker's trace remembers, process-wide, whether anything was traced yet,
// so it is tested in a process of its own, as one story from program start.

namespace
{

const QString X = QStringLiteral("3276365C3433");
const QString Z = QStringLiteral("0A1B2C3D4E5F");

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
    qInstallMessageHandler(collect);
    FakeUnits fake;
    QVERIFY(fake.ok());
    {
        QFile image(fake.path("firmware.bin"));
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(FakeUnits::image("D3"));
    }
    SM_A worker(fake.path("firmware.dfu"), fake.path("firmware.bin"), fake.path("uploaded_FW.bin"));
    worker.rescan_delay_ms = 10;
    worker.poll_interval_ms = 10;
    Recorder recorder(&worker);

    log_lines.clear();
    worker.enable_debug_output();
    QCOMPARE(log_lines,
             QStringList{"SM_A: Adding connections to show debug output (state transitions)"});

    // No unit: the first line only, however often the worker scans.
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(fake.list_calls() >= 5, 10000);
    QCOMPARE(trace_lines(), QStringList{"NoDevConn"});

    // A unit read well: not the sig_NoDevConn emitted between the two lines.
    fake.add_unit(X, 0x8C, FakeUnits::image("D3"));
    fake.plug({X});
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DevConn"), 1, 10000);
    QCOMPARE(trace_lines(), (QStringList{"NoDevConn", "readingInfo", "DevConn"}));

    worker.set_command(SM_A::upload_and_compare);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("FwUploadedMatches"), 1, 10000);
    worker.set_command(SM_A::download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DevConn"), 2, 10000);

    // A failed read: its first line only.
    fake.add_unit(Z, 0x8C, FakeUnits::image("D3"));
    fake.fail_otp(Z);
    fake.plug({Z});
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("DeviceError"), 1, 10000);
    fake.plug({});
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count("NoDevConn") >= 6, 10000);
    worker.do_stop();
    QVERIFY(worker.wait(5000));

    QCOMPARE(trace_lines(), (QStringList{"NoDevConn", "readingInfo", "DevConn", "FwUploading",
                                         "FwUploadedMatches", "FwDownloading", "FwDownloaded",
                                         "readingInfo", "DevConn", "readingInfo"}));
    QVERIFY(recorder.count("scanning") > 5);
}

QTEST_GUILESS_MAIN(TestSmATrace)
#include "tst_sm_a_trace.moc"
