// Cancelling dfu-util runs for shutdown: a read in progress is cut off, a write runs
// on until it ends or the user's confirmed request kills it, later runs never
// start. Cancelling cannot be undone, hence a process of its own and one road.

#include "dfu/dfu_command.h"
#include "dfu_test_support.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

namespace
{

bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// A run in a thread of its own, as the device worker makes it.
struct Background {
    const DFU::Runner *runner = nullptr;
    DFU::CommandResult result;
    std::atomic<int> pieces{0};
    std::unique_ptr<QThread> thread;

    // A failed check leaves nothing running behind it.
    ~Background()
    {
        if (thread && thread->isRunning()) {
            runner->cancel_all_runs();
            thread->wait();
        }
    }

    void start(const DFU::Runner &by, DFU::CmdID id, const QStringList &extra)
    {
        runner = &by;
        thread.reset(QThread::create([this, id, extra] {
            result = runner->run({id, QString(), extra, [this](const QByteArray &) { ++pieces; }});
        }));
        thread->start();
    }
};

} // namespace

class TestDfuCancel : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // A write that reports progress every 50 ms until `name`.finish appears.
    QString write_fake(const QString &name)
    {
        const QByteArray base = dir.filePath(name).toUtf8();
        return write_fake_program(dir, name, "echo $$ > '" + base + ".pid'\n" + R"(i=0
while [ ! -e ')" + base + R"(.finish' ]; do
  i=$((i+1)); [ $i -gt 2400 ] && exit 9
  printf '\rDownload\t[=    ] %3d%% %12d bytes' $((i % 100)) $((i * 2048))
  sleep 0.05
done
printf '\nDownload done.\n')");
    }

    pid_t pid_of(const QString &name) const
    {
        return pid_t(read_file(dir.filePath(name + ".pid")).trimmed().toLongLong());
    }

  private slots:
    void cancel_cuts_off_reads_and_lets_writes_end()
    {
        LogCapture log;
        DFU::Runner runner;
        QVERIFY(!runner.runs_cancelled());
        QVERIFY(!runner.write_in_progress());
        // Stands still like a read that never returns; exec keeps the pid the runner kills.
        runner.commands[DFU::upload_FW].program = write_fake_program(
            dir, "stuck", "echo $$ > '" + dir.filePath("stuck.pid").toUtf8() + "'\nexec sleep 600");
        runner.commands[DFU::list].program =
            write_fake_program(dir, "list", ": > '" + dir.filePath("listed").toUtf8() + "'");

        // Two writes: one is left to end by itself, the other is killed at the user's request.
        // Each through a copy of the runner, as two sessions of one front end: cancelling
        // the runner reaches both.
        DFU::Runner ends_runner = runner, killed_runner = runner;
        ends_runner.commands[DFU::download_FW].program = write_fake("ends");
        killed_runner.commands[DFU::download_FW].program = write_fake("killed");
        Background read;
        read.start(runner, DFU::upload_FW, {"-s", "0x08000000:1024", "-U", "file.bin"});
        Background ends, killed;
        ends.start(ends_runner, DFU::download_FW, {"fw.bin"});
        QTRY_VERIFY(ends.pieces > 0);
        killed.start(killed_runner, DFU::download_FW, {"fw.bin"});
        QTRY_VERIFY(killed.pieces > 0);
        QTRY_VERIFY(pid_of("stuck") > 0);
        QVERIFY(runner.write_in_progress());

        QElapsedTimer clock;
        clock.start();
        runner.cancel_runs();
        QVERIFY(read.thread->wait(5000));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(read.result.exit_code, DFU::crash_exit_code);
        QVERIFY(process_gone(pid_of("stuck")));

        const DFU::CommandResult later = runner.run({DFU::list, QString(), {}, {}});
        QCOMPARE(later.exit_code, DFU::start_failed_exit_code);
        QVERIFY(!QFileInfo::exists(dir.filePath("listed")));
        QVERIFY(runner.runs_cancelled());
        QVERIFY(!DFU::default_runner().runs_cancelled());

        // The writes go on reporting, well past the moment a cancel is seen.
        const int ends_before = ends.pieces;
        const int killed_before = killed.pieces;
        QTRY_VERIFY(ends.pieces >= ends_before + 6 && killed.pieces >= killed_before + 6);
        QVERIFY(runner.write_in_progress());
        QVERIFY(ends.thread->isRunning() && killed.thread->isRunning());

        write_file(dir.filePath("ends.finish"), "");
        QVERIFY(ends.thread->wait(5000));
        QCOMPARE(ends.result.exit_code, 0);
        QVERIFY(ends.result.output.endsWith("Download done.\n"));
        QVERIFY(runner.write_in_progress());

        clock.restart();
        runner.cancel_all_runs();
        QVERIFY(killed.thread->wait(5000));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(killed.result.exit_code, DFU::crash_exit_code);
        QVERIFY(process_gone(pid_of("killed")));
        QVERIFY(!runner.write_in_progress());

        const QStringList lines = log.lines();
        QCOMPARE(lines.filter("Killing").size(), 2);
        QCOMPARE(lines.filter("Killing the write").size(), 1);
        QVERIFY2(lines.filter("Killing the write").first().contains("killed"),
                 qPrintable(log.joined()));
    }
};

QTEST_GUILESS_MAIN(TestDfuCancel)
#include "tst_dfu_cancel.moc"
