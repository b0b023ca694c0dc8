// Start-up and shutdown of the whole program as a child process: the order of the
// start-up log, the end after the window is closed, Escape, a broken layout, and an
// end in bounded time while the worker is stuck with a unit or a dfu-util run.

#include "app/entry.h"
#include "app_session.h"
#include "fake_program.h"
#include "file_io.h"

#include <QtTest>

#include <csignal>

namespace
{

// Closing waits up to 2 s for the worker; anything much beyond that is a hang.
constexpr int shutdown_bound_ms = 5000;
constexpr int road_timeout_ms = 30000;

const QString ask_text = "The firmware is being written to the unit.";
const QString after_write = "Close when the write has ended";

// Every dfu-util run of the program goes through this script: it records its pid
// and execs the real program, except that with HANG it stands still in place of an
// OTP read, as a stuck run would. A download waits while the file "hold" exists and
// records its exit code in "download_rc".
QString write_wrapper(const QTemporaryDir &dir, bool hang)
{
    return write_fake_program(dir, "wrapper.sh",
                              QString("echo $$ >> '%1'\n"
                                      "if [ %2 = 1 ] && [ \"$3\" = upload_OTP ]; then\n"
                                      "  : > '%3'\n"
                                      "  exec sleep 600\n"
                                      "fi\n"
                                      "if [ \"$3\" = download_FW ]; then\n"
                                      "  : > '%4.started'\n"
                                      "  while [ -f '%5' ]; do sleep 0.05; done\n"
                                      "  \"$@\"; rc=$?; echo $rc > '%4'; exit $rc\n"
                                      "fi\n"
                                      "exec \"$@\"")
                                  .arg(dir.filePath("pids"), hang ? "1" : "0",
                                       dir.filePath("hanging"), dir.filePath("download_rc"),
                                       dir.filePath("hold"))
                                  .toUtf8());
}

QList<qint64> recorded_pids(const QTemporaryDir &dir)
{
    return recorded_pids(dir.filePath("pids"));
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
        QTRY_VERIFY2_WITH_TIMEOUT(s.finished(), qPrintable(s.log_tail()), shutdown_bound_ms);
        QVERIFY2(clock.elapsed() < shutdown_bound_ms, qPrintable(QString::number(clock.elapsed())));
        check_tidy_end(s);
    }

    // The program has ended through its shutdown: exit code 0, the working directory
    // gone, no dfu-util left running.
    void check_tidy_end(AppSession &s)
    {
        QVERIFY(s.finished());
        QCOMPARE(s.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(s.process.exitCode(), 0);
        const QString missing =
            s.missing_in_order({"app.exec() returns:  0", "Waiting 2 s before deleting objects"});
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " missing in:\n" + s.log_text()));
        QVERIFY2(!QFileInfo::exists(s.workdir), qPrintable(s.workdir));
        // The worker ended by itself or once its run was cut off, never by force.
        QVERIFY2(!s.logged("terminating its thread"), qPrintable(s.log_text()));
        const QString left = not_waited_for(recorded_pids(s.dir));
        QVERIFY2(left.isEmpty(), qPrintable("not waited for: " + left));
    }

  private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("bash").isEmpty())
            QSKIP("the simulator script needs bash");
        QVERIFY(reap_orphans());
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
        // The image's DfuSe form is carried, but no run reads it.
        QVERIFY(!s.logged("\"firmware.dfu\""));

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

    // The window is on screen before anything is extracted or run, and a click at that
    // moment reaches nothing: the unit found afterwards is offered and waits for a click.
    void window_comes_first()
    {
        AppSession s;
        s.env.insert("APP_DRIVER_CLICK_AT_FIRST_FRAME", "1");
        QVERIFY(s.setup_config("needs_upgrade"));
        s.start({"-s"});
        QTRY_VERIFY2_WITH_TIMEOUT(s.current().install, qPrintable(s.log_text()), road_timeout_ms);

        const QString missing = s.missing_in_order({
            "Driver: the main window is painted",
            "Install clicked",
            "Will use simulator (i.e. option 'use_simulator).",
            "Extracted  \"firmware.bin\"",
            "Result of execution test:",
            "Desired (embedded)",
            "Starting sm_A",
            "/sig_DevConn",
        });
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " not in order in:\n" + s.log_text()));
        QVERIFY2(!s.logged("/sig_DoDownload"), qPrintable(s.log_text()));
        const WindowReport r = s.ask();
        QVERIFY(r.install);
        QVERIFY(!r.bar);
        QCOMPARE(r.status, QString("Connected to R6 or R6X with firmware version D2"));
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
    }

    // A logout or Ctrl+C while nothing is written: the same end as closing the window.
    void signals_end_an_idle_program_data()
    {
        QTest::addColumn<int>("signal_number");

        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void signals_end_an_idle_program()
    {
        QFETCH(int, signal_number);

        AppSession s;
        QVERIFY(s.setup_config("needs_upgrade"));
        s.env.insert("APP_DRIVER_WRAP_DFU_UTIL", write_wrapper(s.dir, false));
        s.start({"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(s.current().install, road_timeout_ms);

        QElapsedTimer clock;
        clock.start();
        s.send_signal(signal_number);
        QTRY_VERIFY2_WITH_TIMEOUT(s.finished(), qPrintable(s.log_text()), shutdown_bound_ms);
        QVERIFY2(clock.elapsed() < shutdown_bound_ms, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(s.logged(QString("Received signal %1").arg(signal_number)),
                 qPrintable(s.log_text()));
        check_tidy_end(s);
    }

    // Whatever ends the program during a write, the write runs to its end, unless the
    // user confirmed cutting it short (or interrupted twice). The wrapper holds the
    // write until the test lets it go on.
    void ending_during_a_write_data()
    {
        QTest::addColumn<QString>("action");      // close, escape, or signals: "TERM", "INT INT"
        QTest::addColumn<QStringList>("answers"); // to the questions the window asks
        QTest::addColumn<bool>("ends_at_once");   // the write is cut short
        QTest::addColumn<bool>("ends_after_write");
        QTest::addColumn<QString>("warning");

        QTest::newRow("close, then close when the write has ended")
            << "close" << QStringList{after_write} << false << true << QString();
        QTest::newRow("close, then stay")
            << "close" << QStringList{"Stay"} << false << false << QString();
        QTest::newRow("close now, confirmed")
            << "close" << QStringList{"Close now", "Close now"} << true << false
            << "Closing during a write at the user's request";
        QTest::newRow("close now, not confirmed")
            << "close" << QStringList{"Close now", "Keep writing"} << false << false << QString();
        QTest::newRow("SIGTERM") << "TERM" << QStringList{} << false << true << QString();
        QTest::newRow("SIGHUP") << "HUP" << QStringList{} << false << true << QString();
        QTest::newRow("second SIGINT")
            << "INT INT" << QStringList{} << true << false << "Second interrupt";
        QTest::newRow("Escape") << "escape" << QStringList{} << false << false << QString();
    }

    void ending_during_a_write()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, answers);
        QFETCH(bool, ends_at_once);
        QFETCH(bool, ends_after_write);
        QFETCH(QString, warning);

        AppSession s;
        QVERIFY(s.setup_config("needs_upgrade"));
        s.env.insert("APP_DRIVER_WRAP_DFU_UTIL", write_wrapper(s.dir, false));
        QFile hold(s.dir.filePath("hold"));
        QVERIFY(hold.open(QIODevice::WriteOnly));
        hold.close();
        s.start({"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(s.current().install, road_timeout_ms);
        s.send("click");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(s.dir.filePath("download_rc.started")),
                                 road_timeout_ms);

        if (action == "close" || action == "escape") {
            s.send(action.toUtf8());
        } else {
            // Each one handled before the next, which would otherwise merge with it.
            int handled = 0;
            for (const QString &name : action.split(' ')) {
                s.send_signal(name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : SIGINT);
                ++handled;
                QTRY_COMPARE_WITH_TIMEOUT(
                    s.log.filter(QRegularExpression("Received signal|Second interrupt")).size(),
                    handled, road_timeout_ms);
            }
        }
        for (int i = 0; i < answers.size(); ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(s.questions.size(), i + 1, road_timeout_ms);
            QVERIFY2(s.questions.at(i).contains(answers.at(i)), qPrintable(s.questions.at(i)));
            s.send("answer " + answers.at(i).toUtf8());
        }
        if (action == "close")
            QVERIFY2(s.questions.value(0).startsWith(ask_text), qPrintable(s.questions.value(0)));

        if (ends_at_once) {
            QTRY_VERIFY2_WITH_TIMEOUT(s.finished(), qPrintable(s.log_text()), shutdown_bound_ms);
            // Killed in the middle: the write never reported an end.
            QVERIFY(!QFileInfo::exists(s.dir.filePath("download_rc")));
        } else {
            // Still writing, the window still there.
            const WindowReport r = s.ask();
            QVERIFY2(r.received && r.window, qPrintable(s.log_text()));
            QVERIFY(!s.finished());
            if (action == "escape") {
                // Nothing says the window may be closed yet.
                QVERIFY(r.bar);
                QVERIFY2(r.status.endsWith("Keep the unit connected until then."),
                         qPrintable(r.status));
            }
            QVERIFY(hold.remove());
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(s.dir.filePath("download_rc")),
                                     road_timeout_ms);
            QCOMPARE(read_file(s.dir.filePath("download_rc")).trimmed(), QByteArray("0"));
            // dfu-util has ended; the worker has taken the write's end (and recorded it) a
            // moment later, and only then is a close no longer one during a write.
            QTRY_VERIFY_WITH_TIMEOUT(s.logged("/sig_FwDownloaded"), road_timeout_ms);
            if (ends_after_write) {
                QTRY_VERIFY2_WITH_TIMEOUT(s.finished(), qPrintable(s.log_text()),
                                          shutdown_bound_ms);
            } else {
                if (action == "escape") {
                    QTRY_VERIFY_WITH_TIMEOUT(!s.current().worker, shutdown_bound_ms);
                    const WindowReport ended = s.ask();
                    QCOMPARE(ended.status, QString("The firmware is written, but not checked. "
                                                   "Device handling has stopped. You can close "
                                                   "the window now."));
                    QCOMPARE(ended.format, QString("Written, not checked"));
                }
                QVERIFY(!s.finished());
                close_and_check_end(s);
            }
        }
        check_tidy_end(s);
        QCOMPARE(s.logged("Killing"), ends_at_once);
        if (!warning.isEmpty())
            QVERIFY2(s.logged(warning), qPrintable(s.log_text()));
    }

    // A run that ended without its shutdown (killed, crashed) leaves its directory; the
    // next start removes it, but never the directory of a run that is still going.
    void earlier_directories_data()
    {
        QTest::addColumn<bool>("kill_first");

        QTest::newRow("earlier run killed") << true;
        QTest::newRow("earlier run still running") << false;
    }

    void earlier_directories()
    {
        QFETCH(bool, kill_first);

        AppSession first;
        QVERIFY(first.setup_config("no_unit"));
        first.start({"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(first.logged("Starting sm_A"), road_timeout_ms);
        const QString earlier = first.workdir;
        QVERIFY(QFileInfo(earlier).isDir());
        if (kill_first) {
            first.process.kill();
            QVERIFY(first.process.waitForFinished(10000));
            QVERIFY(QFileInfo(earlier).isDir());
        }

        AppSession second;
        second.env.insert("TMPDIR", first.env.value("TMPDIR"));
        QVERIFY(second.setup_config("no_unit"));
        second.start({"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(second.logged("Starting sm_A"), road_timeout_ms);
        QCOMPARE(QFileInfo(earlier).isDir(), !kill_first);
        QCOMPARE(second.logged("Removed the working directory of an earlier run: \"" + earlier),
                 kill_first);
        close_and_check_end(second);
        if (!kill_first)
            close_and_check_end(first);
    }

    // Ends that skip every destructor remove the working directory too.
    void fatal_start_removes_its_directory_data()
    {
        QTest::addColumn<bool>("no_display");
        QTest::addColumn<QString>("message");

        QTest::newRow("broken layout")
            << false << "Cannot read the layout file :resources/settings_GUI.json";
        QTest::newRow("no display to connect to") << true << "platform plugin";
    }

    void fatal_start_removes_its_directory()
    {
        QFETCH(bool, no_display);
        QFETCH(QString, message);

        AppSession s;
        if (no_display) {
            s.env.insert("QT_QPA_PLATFORM", "xcb");
            s.env.remove("DISPLAY");
            s.env.remove("WAYLAND_DISPLAY");
        } else {
            s.env.insert("APP_DRIVER_BREAK_LAYOUT", "1");
        }
        s.start({"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(s.finished(), road_timeout_ms);
        if (no_display) {
            QCOMPARE(s.process.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(s.process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(s.process.exitCode(), broken_layout_exit_code);
        }
        QVERIFY2(s.logged(message), qPrintable(s.log_text()));
        QVERIFY(!s.logged("Starting sm_A"));
        QVERIFY(!s.workdir.isEmpty());
        QVERIFY(!QFileInfo::exists(s.workdir));
    }
};

QTEST_GUILESS_MAIN(TestStartupShutdown)
#include "tst_startup_shutdown.moc"
