// Start-up and shutdown of the whole program as a child process: the order of the
// start-up log, the end after the window is closed, Escape, a broken layout, and an
// end in bounded time while the worker is stuck with a unit or a dfu-util run.

#include "app/entry.h"
#include "app_session.h"
#include "fake_program.h"

#include <QtTest>

#include <cerrno>
#include <csignal>

namespace
{

// Closing waits 2 s for the worker; anything much beyond that is a hang.
constexpr int shutdown_bound_ms = 5000;
constexpr int road_timeout_ms = 30000;

// Every dfu-util run of the program goes through this script: it records its pid
// and execs the real program, except that with HANG it stands still in place of an
// OTP read, as a stuck run would.
QString write_wrapper(const QTemporaryDir &dir, bool hang)
{
    return write_fake_program(
        dir, "wrapper.sh",
        QString("echo $$ >> '%1'\n"
                "if [ %2 = 1 ] && [ \"$3\" = upload_OTP ]; then\n"
                "  : > '%3'\n"
                "  exec sleep 600\n"
                "fi\n"
                "exec \"$@\"")
            .arg(dir.filePath("pids"), hang ? "1" : "0", dir.filePath("hanging"))
            .toUtf8());
}

QList<qint64> recorded_pids(const QTemporaryDir &dir)
{
    QFile file(dir.filePath("pids"));
    QList<qint64> pids;
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                pids << line.trimmed().toLongLong();
    return pids;
}

bool alive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

QString living(const QList<qint64> &pids)
{
    QStringList out;
    for (qint64 pid : pids)
        if (alive(pid))
            out << QString::number(pid);
    return out.join(' ');
}

} // namespace

class TestStartupShutdown : public QObject
{
    Q_OBJECT

    // Closes the window and checks the end: the shutdown lines, exit code 0 within
    // the bound, the working directory gone.
    void close_and_check_end(AppSession &s)
    {
        QVERIFY(!s.workdir.isEmpty());
        QVERIFY(QFileInfo(s.workdir).isDir());
        QElapsedTimer clock;
        clock.start();
        s.send("close");
        QTRY_VERIFY2_WITH_TIMEOUT(s.finished(), qPrintable(s.log_text()), shutdown_bound_ms);
        QVERIFY2(clock.elapsed() < shutdown_bound_ms, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(s.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(s.process.exitCode(), 0);
        const QString missing =
            s.missing_in_order({"app.exec() returns:  0", "Waiting 2 s before deleting objects"});
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " missing in:\n" + s.log_text()));
        QVERIFY2(!QFileInfo::exists(s.workdir), qPrintable(s.workdir));
        // The worker ended by itself or once its run was cut off, never by force.
        QVERIFY2(!s.logged("terminating its thread"), qPrintable(s.log_text()));
    }

  private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("bash").isEmpty())
            QSKIP("the simulator script needs bash");
    }

    void start_up_and_close_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("mode_line");
        QTest::addColumn<QString>("test_result");
        QTest::addColumn<bool>("show_log"); // the log window is open when the main one closes

        const QString sim = "Will use simulator (i.e. option 'use_simulator).";
        const QString real = "Will use real device (i.e. no option 'use_simulator'.)";
        const QString ok = "Result of execution test: status was ok and output: as expected";
        QTest::newRow("real device") << QStringList{} << real << ok << false;
        QTest::newRow("simulator") << QStringList{"-s"} << sim << ok << false;
        QTest::newRow("simulator, log window") << QStringList{"-sl"} << sim << ok << false;
        QTest::newRow("simulator, log window open") << QStringList{"-sl"} << sim << ok << true;
    }

    void start_up_and_close()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, mode_line);
        QFETCH(QString, test_result);
        QFETCH(bool, show_log);

        AppSession s;
        QVERIFY(s.setup_config("no_unit"));
        s.start(arguments);
        QTRY_VERIFY2_WITH_TIMEOUT(s.logged("Starting sm_A"), qPrintable(s.log_text()),
                                  road_timeout_ms);

        const QString missing = s.missing_in_order({
            "Initial value of 'simulator::use'=false",
            mode_line,
            "Compiled for platform (OS): Linux with 'DEBUG'",
            "Extracted  \"firmware.dfu\"",
            "Extracted  \"firmware.bin\"",
            "Extracted  \"dfu-util\"",
            "Extracted  \"libusb-1.0.so.0\"",
            "Changing file permissions to make it executable: \"" + s.workdir + "/dfu-util\"",
            test_result,
            "Desired (embedded)",
            "SM_A: Adding connections to show debug output (state transitions)",
            "SM_B: Add connections to show emitted signals",
            "Starting sm_A",
        });
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " not in order in:\n" + s.log_text()));
        QVERIFY(!s.logged("Failed to extract"));

        const WindowReport r = s.ask();
        QVERIFY(r.window);
        QCOMPARE(r.title, QString("Kelvora Firmware Upgrade Tool"));
        QTRY_VERIFY_WITH_TIMEOUT(s.current().worker && s.current().machine, road_timeout_ms);
        if (show_log) {
            s.send("ctrl-l main");
            QTRY_VERIFY(s.current().log);
        }

        close_and_check_end(s);
    }

    void escape_stops_controllers_data()
    {
        QTest::addColumn<bool>("hang");

        QTest::newRow("unit connected, worker idle") << false;
        QTest::newRow("worker stuck in a dfu-util run") << true;
    }

    void escape_stops_controllers()
    {
        QFETCH(bool, hang);

        AppSession s;
        QVERIFY(s.setup_config("needs_upgrade"));
        s.env.insert("APP_DRIVER_WRAP_DFU_UTIL", write_wrapper(s.dir, hang));
        s.start({"-s"});
        if (hang)
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(s.dir.filePath("hanging")), road_timeout_ms);
        else
            QTRY_VERIFY_WITH_TIMEOUT(s.current().install, road_timeout_ms);
        QTRY_VERIFY(s.current().worker && s.current().machine);

        s.send("escape");
        QTRY_VERIFY_WITH_TIMEOUT(!s.current().worker && !s.current().machine, shutdown_bound_ms);
        const WindowReport r = s.ask();
        QVERIFY(r.window);
        QVERIFY(!s.finished());
        const QString missing = s.missing_in_order({"Msg-handler reset", "Trying to stop sm_A"});
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " not in order in:\n" + s.log_text()));
        QCOMPARE(s.logged("Oops, SM_A not dead yet"), hang);
        QVERIFY2(living(recorded_pids(s.dir)).isEmpty(), qPrintable(living(recorded_pids(s.dir))));

        close_and_check_end(s);
    }

    // Also without the log-window option the window exists and Ctrl+L reaches it, from
    // either window.
    void ctrl_l_toggles_log_window_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("hide_from");

        QTest::newRow("log window enabled, hidden from itself") << QStringList{"-sl"} << "log";
        QTest::newRow("log window not enabled, hidden from the main window")
            << QStringList{"-s"} << "main";
    }

    void ctrl_l_toggles_log_window()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, hide_from);

        AppSession s;
        QVERIFY(s.setup_config("no_unit"));
        s.start(arguments);
        QTRY_VERIFY_WITH_TIMEOUT(s.current().window, road_timeout_ms);
        QVERIFY(!s.ask().log);

        s.send("ctrl-l main");
        QTRY_VERIFY(s.current().log);
        s.send("ctrl-l " + hide_from.toUtf8());
        QTRY_VERIFY(!s.current().log);
        QVERIFY(s.ask().window);
    }

    // The worker cannot leave by itself: it waits for a faulty unit to go away, or a
    // dfu-util run never returns. Closing still ends the program, with no run left.
    void shutdown_ends_in_bounded_time_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("hang");
        QTest::addColumn<QString>("stuck"); // log text once the worker is stuck

        QTest::newRow("faulty unit stays connected") << "otp_read_fails" << false << "Exit with";
        QTest::newRow("dfu-util run hangs") << "needs_upgrade" << true << "upload_OTP";
    }

    void shutdown_ends_in_bounded_time()
    {
        QFETCH(QString, config);
        QFETCH(bool, hang);
        QFETCH(QString, stuck);

        AppSession s;
        QVERIFY(s.setup_config(config));
        s.env.insert("APP_DRIVER_WRAP_DFU_UTIL", write_wrapper(s.dir, hang));
        s.start({"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(s.find(stuck, s.find("/sig_readingInfo")) > 0, road_timeout_ms);
        if (hang)
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(s.dir.filePath("hanging")), road_timeout_ms);
        QVERIFY(!s.logged("/sig_DevConn"));

        close_and_check_end(s);
        QCOMPARE(s.logged("Killing"), hang);
        QTRY_VERIFY2(living(recorded_pids(s.dir)).isEmpty(),
                     qPrintable(living(recorded_pids(s.dir))));
    }

    void broken_layout_ends_with_message()
    {
        AppSession s;
        s.env.insert("APP_DRIVER_BREAK_LAYOUT", "1");
        s.start({"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(s.finished(), road_timeout_ms);
        QCOMPARE(s.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(s.process.exitCode(), broken_layout_exit_code);
        QVERIFY2(s.logged("Cannot read the layout file :resources/settings_GUI.json"),
                 qPrintable(s.log_text()));
        QVERIFY(!s.logged("Starting sm_A"));
        QVERIFY(!s.workdir.isEmpty());
        QVERIFY(!QFileInfo::exists(s.workdir));
    }
};

QTEST_GUILESS_MAIN(TestStartupShutdown)
#include "tst_startup_shutdown.moc"
