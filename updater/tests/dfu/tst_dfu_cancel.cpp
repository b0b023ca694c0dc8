// Cancelling dfu-util runs for shutdown: a run in progress is cut off, later runs
// never start. Cancelling cannot be undone, hence a process of its own.

#include "dfu/dfu_command.h"
#include "dfu_test_support.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <csignal>

class TestDfuCancel : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

  private slots:
    void cancel_cuts_off_the_run_and_blocks_later_ones()
    {
        LogCapture log;
        QVERIFY(!DFU::runs_cancelled());
        // Stands still like a run that never returns; exec keeps the pid the runner kills.
        DFU::commands[DFU::upload_FW].program = write_fake_program(
            dir, "stuck", "echo $$ > '" + dir.filePath("pid").toUtf8() + "'\nexec sleep 600");
        DFU::commands[DFU::list].program =
            write_fake_program(dir, "list", ": > '" + dir.filePath("listed").toUtf8() + "'");

        DFU::CommandResult stuck_result;
        QThread *worker =
            QThread::create([&] { stuck_result = DFU::run_command(DFU::upload_FW, {"file.bin"}); });
        worker->start();
        QTRY_VERIFY(!read_file(dir.filePath("pid")).trimmed().isEmpty());
        const pid_t pid = pid_t(read_file(dir.filePath("pid")).trimmed().toLongLong());

        QElapsedTimer clock;
        clock.start();
        DFU::cancel_runs();
        QVERIFY(worker->wait(5000));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        delete worker;
        QCOMPARE(stuck_result.exit_code, DFU::crash_exit_code);
        QVERIFY(::kill(pid, 0) == -1 && errno == ESRCH);
        QVERIFY2(log.joined().contains("Killing"), qPrintable(log.joined()));

        const DFU::CommandResult later = DFU::run_command(DFU::list, {});
        QCOMPARE(later.exit_code, DFU::start_failed_exit_code);
        QVERIFY(!QFileInfo::exists(dir.filePath("listed")));
        QVERIFY(DFU::runs_cancelled());
    }
};

QTEST_GUILESS_MAIN(TestDfuCancel)
#include "tst_dfu_cancel.moc"
