// The window and kelvora-updater-cli decide one upgrade alike: every prepared configuration
// through the window in simulator mode, the front end's upgrade and its watch --parallel 2,
// each on a bus of its own, and in each the units' flash against what the verdict promises.
#include "app/connections.h"
#include "app/entry.h"
#include "app/simulator.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/dfu_command.h"
#include "group_process.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "history/recorder.h"
#include "settings/settings.h"

#include "cli_process.h"
#include "history_rows.h"
#include "signal_count.h"
#include "vdfu_harness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace
{

void ignore_messages(QtMsgType, const QMessageLogContext &, const QString &) {}

QByteArray firmware()
{
    return read_file(vdfu_harness::firmware_path(QStringLiteral("firmware.bin")));
}

// A bus directory, the simulator's or a test's own, seen through the vdfu tool.
struct BusView {
    QString dir;

    QByteArray run(const QStringList &args, bool *ok = nullptr) const
    {
        QProcess tool;
        tool.start(vdfu_harness::tool_path(), QStringList{"-C", dir} + args);
        const bool done = tool.waitForFinished(30000) &&
                          tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
        if (ok)
            *ok = done;
        return tool.readAllStandardOutput();
    }
    QStringList units() const
    {
        QStringList names;
        for (const QByteArray &line : run({"list"}).split('\n'))
            if (!line.trimmed().isEmpty())
                names << QString::fromUtf8(line.left(line.indexOf(' ')));
        return names;
    }
    QMap<QString, QString> state(const QString &unit) const
    {
        QMap<QString, QString> values;
        for (const QByteArray &line : run({"show", unit}).split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromUtf8(line.left(eq)),
                              QString::fromUtf8(line.mid(eq + 1)));
        }
        return values;
    }
    // Each unit's bytes programmed through USB, in the order of the units' names.
    QStringList programmed() const
    {
        QStringList bytes;
        for (const QString &unit : units())
            bytes << state(unit).value("bytes_programmed");
        return bytes;
    }
    bool written(const QString &unit) const
    {
        const QMap<QString, QString> st = state(unit);
        return st.value("bytes_programmed") != "0" || st.value("sectors_erased") != "0";
    }
    QByteArray flash(const QString &unit, int size) const
    {
        return run({"dump", unit, "flash", "--size", QString::number(size)});
    }
    // What became of the flash of every unit: "kept" (nothing written), "written" (the
    // carried image, written), "broken" (written, but not the carried image).
    QString flash_outcome() const
    {
        const QByteArray carried = firmware();
        QStringList seen;
        for (const QString &unit : units()) {
            const QString what = !written(unit)                           ? "kept"
                                 : flash(unit, carried.size()) == carried ? "written"
                                                                          : "broken";
            if (!seen.contains(what))
                seen << what;
        }
        return seen.isEmpty() ? QStringLiteral("kept") : seen.join('+');
    }
};

// The worker, the state machine and the window, wired by the program's own wiring, on the
// simulated bus of one prepared configuration, at the fast pace.
struct Window {
    DFU::Runner runner; // pointed at the simulator
    QTemporaryDir dir;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;
    std::unique_ptr<MainWindow> window;
    int problem = SM_A::no_problem;
    int writes = 0;
    int failed_writes = 0;
    bool last_write_failed = false;
    bool last_check_failed = false;

    Window()
    {
        simulator::point_at_simulator(&runner, simulator::fast_progress);
        QFile::copy(QStringLiteral(CARRIED_IMAGE), dir.filePath("firmware.bin"));
        worker.reset(new SM_A(dir.filePath("firmware.dfu"), dir.filePath("firmware.bin"),
                              dir.filePath("uploaded_FW.bin"), runner));
        worker->rescan_delay_ms = 20;
        worker->poll_interval_ms = 20;
        History::Setup history;
        history.local_path = dir.filePath("history.sqlite");
        history.front_end = QStringLiteral("window");
        worker->keep_history(history);
        machine.reset(new SM_B(worker.get(), Device::Type(0x8C), QStringLiteral("D3")));
        SM_A *w = worker.get();
        QObject::connect(machine.get(), &QStateMachine::started, [w] { w->start(); });
        settings.gui = Settings::make_GUI(":resources/settings_GUI.json");
        settings.desired_type = Device::Type(0x8C);
        settings.desired_revision = QStringLiteral("D3");
        window.reset(MainWindow_factory(&settings, nullptr, true));
        mainWindow = window.get();
        sm_A = worker.get();
        sm_B = machine.get();
        add_connections(qApp);
        QObject::connect(worker.get(), &SM_A::sig_BusProblem, window.get(),
                         [this](int p, const QString &) { problem = p; });
        QObject::connect(worker.get(), &SM_A::sig_FwDownloadFailed, window.get(),
                         [this](const QString &) { last_write_failed = true; });
        QObject::connect(worker.get(), &SM_A::sig_FwCheckFailed, window.get(),
                         [this](const QString &) { last_check_failed = true; });
        QObject::connect(worker.get(), &SM_A::sig_FwUploading, window.get(),
                         [this] { last_check_failed = false; });
        QObject::connect(worker.get(), &SM_A::sig_FwDownloading, window.get(), [this] {
            ++writes;
            last_write_failed = false;
        });
    }

    ~Window()
    {
        machine->stop();
        worker->do_stop();
        worker->wait(30000);
        window.reset();
        mainWindow = nullptr;
    }

    QString state() const
    {
        const auto active = machine->configuration();
        return active.size() == 1 ? (*active.begin())->objectName().left(2) : QStringLiteral("?");
    }

    // What the window has come to, in the front end's result words; empty while it works.
    QString verdict() const
    {
        const QString s = state();
        if (s == "B6")
            return writes > 0 ? "upgraded" : "verified";
        if (s == "B7")
            return last_write_failed   ? "write_failed"
                   : last_check_failed ? "check_failed"
                                       : "differs";
        // Back without the information block, the unit is offered the write again.
        if (s == "B2" && last_write_failed)
            return "write_failed";
        if (s == "B8" || s == "B9")
            return "refused";
        if (s != "B1")
            return QString();
        switch (problem) {
        case SM_A::no_access:
            return "no_access";
        case SM_A::several_units:
            return "several_units";
        case SM_A::not_this_bootloader:
            return "refused";
        case SM_A::unreadable_unit:
            return "unreadable";
        case SM_A::read_protected_unit:
            return "read_protected";
        case SM_A::run_hung:
            return "not_answering";
        case SM_A::helper_cannot_run:
            return "helper_failed";
        default:
            return writes > 0 ? QString() : "no_unit";
        }
    }
};

// The front end's result words for the window's and the upgrade's outcome.
QString word(const QString &result)
{
    return result;
}

// The front end's exit code for each result word.
int exit_code_of(const QString &result)
{
    static const QMap<QString, int> codes{
        {"upgraded", 0},     {"verified", 0},      {"no_unit", 2},         {"several_units", 3},
        {"refused", 4},      {"write_failed", 5},  {"differs", 6},         {"check_failed", 6},
        {"no_access", 7},    {"helper_failed", 7}, {"not_answering", 12},  {"unreadable", 8},
        {"not_verified", 9}, {"unit_busy", 10},    {"read_protected", 14}, {"interrupted", 130}};
    return codes.value(result, -1);
}

// The result and reason of the last write in a history file; empty without one.
QString last_write(const QString &history)
{
    return history_rows(history, "select result || ': ' || reason from unit_history where step "
                                 "= 'write' order by id desc limit 1")
        .value(0);
}

// One bus of the front end's own, from the same prepared configuration.
struct CliBus {
    vdfu_harness::Bus bus;
    QTemporaryDir tmp; // the front end's own temporary directory

    bool load(const QString &config)
    {
        const QString file = QStringLiteral(UPDATER_SIMULATOR_DIR "/configs/") + config + ".conf";
        if (!bus.tool_ok({"setup", file, "--carried",
                          vdfu_harness::firmware_path(QStringLiteral("firmware.bin"))}))
            return false;
        // A unit that left in the middle of a write stays away long enough for watch to see
        // it gone: it serves it anew when it is back.
        const QString reconnect =
            config.startsWith("download_vanishes") ? QStringLiteral("1500") : QStringLiteral("300");
        for (const QString &unit : view().units())
            if (!bus.tool_ok({"set", unit, "--timing", "fast", "--reconnect", reconnect}))
                return false;
        return true;
    }
    BusView view() const { return BusView{bus.dir()}; }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = cli_process::environment(bus.environment());
        env.insert("TMPDIR", tmp.path());
        // Units of the same configuration on other buses share their serials: each bus
        // has its own unit locks and write records, as on a machine of its own.
        env.insert("XDG_RUNTIME_DIR", tmp.path());
        env.insert("XDG_DATA_HOME", tmp.filePath("data"));
        return env;
    }
    QString history() const { return tmp.filePath("data/kelvora-updater/history.sqlite"); }
};

} // namespace

class TestFrontEndsAgree : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        if (!QFileInfo(vdfu_harness::dfu_util_path()).isExecutable())
            QSKIP("the carried dfu-util 0.9 is missing: run scripts/bootstrap");
        QVERIFY(!firmware().isEmpty());
        simulator::directory = QStringLiteral(UPDATER_SIMULATOR_DIR);
        qInstallMessageHandler(ignore_messages);
    }

    void every_configuration_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("attempts");      // clicks, upgrade runs, units served
        QTest::addColumn<QString>("verdict");   // the window's and the upgrade's
        QTest::addColumn<QString>("flash");     // what the verdict leaves in the flash
        QTest::addColumn<QStringList>("watch"); // watch --parallel 2's results
        QTest::addColumn<QString>("watch_flash");
        QTest::addColumn<QString>("watch_says"); // on standard error, when it serves nothing

        const QDir configs(QStringLiteral(UPDATER_SIMULATOR_DIR "/configs"));
        QStringList all = configs.entryList({"*.conf"}, QDir::Files, QDir::Name);
        const auto row = [&all](const char *config, int attempts, const char *verdict,
                                const char *flash, const QStringList &watch,
                                const char *watch_flash, const char *watch_says = "") {
            all.removeAll(QString::fromLatin1(config) + ".conf");
            QTest::newRow(config) << QString(config) << attempts << QString(verdict)
                                  << QString(flash) << watch << QString(watch_flash)
                                  << QString(watch_says);
        };
        row("needs_upgrade", 1, "upgraded", "written", {"upgraded"}, "written");
        row("up_to_date", 1, "verified", "kept", {"verified"}, "kept");
        row("up_to_date_flash_differs", 1, "upgraded", "written", {"upgraded"}, "written");
        row("blank_otp", 1, "refused", "kept", {"refused"}, "kept");
        row("other_product", 1, "refused", "kept", {"refused"}, "kept");
        row("unknown_product", 1, "refused", "kept", {"refused"}, "kept");
        row("no_unit", 1, "no_unit", "kept", {}, "kept");
        // Side by side is what --parallel is for.
        row("two_units", 1, "several_units", "kept", {"upgraded", "upgraded"}, "written");
        row("three_alternates", 1, "refused", "kept", {"refused"}, "kept");
        row("otp_read_fails", 1, "unreadable", "kept", {"unreadable"}, "kept");
        row("read_protected", 1, "read_protected", "kept", {"read_protected"}, "kept");
        row("download_fails", 1, "write_failed", "broken", {"write_failed"}, "broken");
        // The write cut off is repaired by the next click or run; watch serves a unit once
        // until it is unplugged.
        row("download_fails_once", 2, "upgraded", "written", {"write_failed"}, "broken");
        // Only a unit that took the whole image and left while answering the final status
        // request counts as written; one that left at any block before is not.
        row("download_status_lost", 1, "upgraded", "written", {"upgraded"}, "written");
        row("download_vanishes_at_start", 1, "write_failed", "broken", {"write_failed", "upgraded"},
            "written");
        row("download_vanishes_midway", 1, "write_failed", "broken", {"write_failed", "upgraded"},
            "written");
        row("download_vanishes_at_end", 1, "write_failed", "broken", {"write_failed", "upgraded"},
            "written");
        // A read-back that failed tells nothing against the flash: nothing is written for it.
        row("readback_fails", 1, "check_failed", "kept", {"check_failed"}, "kept");
        row("readback_short", 1, "check_failed", "kept", {"check_failed"}, "kept");
        row("no_access", 1, "no_access", "kept", {}, "kept", "this user may not open the unit");
        row("listing_hangs", 1, "not_answering", "kept", {}, "kept", "The unit does not answer");
        // A configuration added later must get its row.
        QCOMPARE(all, QStringList());
    }

    void every_configuration()
    {
        QFETCH(QString, config);
        QFETCH(int, attempts);
        QFETCH(QString, verdict);
        QFETCH(QStringList, watch);

        // The front end's two runs go on beside the window's.
        CliBus single;
        CliBus watched;
        QVERIFY(single.load(config));
        QVERIFY(watched.load(config));
        GroupProcess upgrade;
        upgrade.setProcessEnvironment(single.environment());
        upgrade.setStandardInputFile(QProcess::nullDevice());
        const QStringList upgrade_args{"--json", "--timeout", "2", "upgrade", "--yes"};
        upgrade.start(cli_process::executable(), upgrade_args);
        GroupProcess watcher;
        watcher.setProcessEnvironment(watched.environment());
        watcher.setStandardInputFile(QProcess::nullDevice());
        watcher.start(cli_process::executable(),
                      {"--json", "--verbose", "--yes", "watch", "--parallel", "2"});
        QVERIFY(upgrade.waitForStarted());
        QVERIFY(watcher.waitForStarted());

        // The window's listing gives up sooner than the front end's, so that its three polls
        // below do not take a minute.
        Window w;
        w.runner.limits.hang_limit_ms[DFU::list] = 2000;
        QVERIFY(w.dir.isValid());
        qputenv("DFU_UTIL_SIMULATOR_STATE", w.dir.filePath("state").toLocal8Bit());
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "0.3");
        qputenv("DFU_UTIL_SIMULATOR_FIRMWARE", w.dir.filePath("firmware.bin").toLocal8Bit());
        QCOMPARE(simulator::sim_setup_prepared_config(w.runner, config), 0);
        w.machine->start();
        // The user clicks install whenever it is offered, `attempts` times.
        int clicks = 0;
        const auto settled = [&] {
            // Only where the machine takes a click; the button may still be enabled for a
            // moment after it left such a state.
            const bool offered = w.state() == "B2" || w.state() == "B7" || w.state() == "B9";
            if (clicks < attempts && offered && w.window->install_button->isEnabled()) {
                const QString before = w.state();
                ++clicks;
                w.window->install_button->click();
                // A click the machine does not take shows as the verdict left unmet.
                return !QTest::qWaitFor([&] { return w.state() != before; }, 30000) && false;
            }
            return !w.verdict().isEmpty() && w.verdict() == verdict;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(settled(), qPrintable(w.state() + " " + w.verdict()), 60000);
        // And it stays there while the worker keeps looking (a unit that cannot be read is
        // only watched until it goes).
        if (verdict != "unreadable" && verdict != "read_protected") {
            SignalCount polls(w.worker.get(), &SM_A::sig_scanning);
            QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 3, 30000);
            QCOMPARE(w.verdict(), verdict);
        }
        const BusView window_bus{w.dir.filePath("state")};
        QTEST(window_bus.flash_outcome(), "flash");
        // A write that did not complete is told so, never as written.
        const QString status = w.window->status_label->accessibleName();
        // Its own words, and never the endless advice to reconnect.
        if (verdict == "read_protected")
            QVERIFY2(status.contains("is read-protected and cannot be upgraded with this tool") &&
                         status.contains("contact service") && !status.contains("Reconnect"),
                     qPrintable(status));
        if (verdict == "write_failed") {
            QVERIFY2(status.contains("did not complete"), qPrintable(status));
            QVERIFY(!w.window->progress_bar->isVisible() || w.window->progress_bar->value() < 100);
            QTRY_VERIFY_WITH_TIMEOUT(
                last_write(w.dir.filePath("history.sqlite")).startsWith("write_failed: "), 10000);
        }

        // kelvora-updater-cli upgrade --yes, run once per attempt.
        QByteArray out;
        for (int run = 1;; ++run) {
            QVERIFY(upgrade.state() == QProcess::NotRunning || upgrade.waitForFinished(120000));
            out = upgrade.readAllStandardOutput();
            if (run == attempts)
                break;
            upgrade.start(cli_process::executable(), upgrade_args);
            QVERIFY(upgrade.waitForStarted());
        }
        const QList<QJsonObject> results = cli_process::Run{0, out, QByteArray()}.results();
        QVERIFY2(!results.isEmpty(), upgrade.readAllStandardError().constData());
        QCOMPARE(word(results.last().value("result").toString()), verdict);
        QCOMPARE(upgrade.exitCode(), exit_code_of(results.last().value("result").toString()));
        QTEST(single.view().flash_outcome(), "flash");
        if (verdict == "read_protected")
            QVERIFY(results.last().value("message").toString().contains("contact service"));
        if (verdict == "write_failed") {
            QVERIFY(results.last().value("message").toString().startsWith(
                "the write did not complete"));
            QVERIFY(!out.contains("The firmware is written"));
            // The window's record and the front end's say the same.
            const QString recorded = last_write(single.history());
            QVERIFY2(recorded.startsWith("write_failed: ") && recorded.contains("bytes sent"),
                     qPrintable(recorded));
            QCOMPARE(recorded.section(';', 0, 0),
                     last_write(w.dir.filePath("history.sqlite")).section(';', 0, 0));
        }
        // A unit that does not answer: both give the same advice, and the front end says
        // nothing of its cut-off run without --verbose.
        if (verdict == "not_answering") {
            const QString advice = "Reconnect the unit while holding the left knob";
            QVERIFY2(results.last().value("message").toString().contains(advice),
                     qPrintable(results.last().value("message").toString()));
            QVERIFY2(status.contains(advice), qPrintable(status));
            const QByteArray err = upgrade.readAllStandardError();
            QVERIFY2(!err.contains("Killing"), err.constData());
        }
        // One attempt each: the units took the same bytes.
        if (attempts == 1)
            QCOMPARE(single.view().programmed(), window_bus.programmed());

        // watch --parallel 2: one result per unit it serves.
        QByteArray watch_out;
        QByteArray watch_err;
        const auto results_now = [&] {
            watch_out += watcher.readAllStandardOutput();
            watch_err += watcher.readAllStandardError();
            QStringList words;
            for (const QJsonObject &r : cli_process::Run{0, watch_out, QByteArray()}.results())
                words << word(r.value("result").toString());
            return words;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(results_now().size() >= watch.size(),
                                  qPrintable(results_now().join(' ')), 60000);
        // Nothing to serve: it says why, where there is a reason; it has looked at the bus
        // at least as long as the upgrade that waited for a unit.
        QFETCH(QString, watch_says);
        if (!watch_says.isEmpty())
            QTRY_VERIFY2_WITH_TIMEOUT((results_now(), watch_err.contains(watch_says.toUtf8())),
                                      watch_err.constData(), 60000);
        ::kill(pid_t(watcher.processId()), SIGINT);
        QVERIFY(watcher.waitForFinished(60000));
        QStringList got = results_now();
        got.sort();
        QStringList expected = watch;
        expected.sort();
        QCOMPARE(got, expected);
        // Its summary counts each unit once, by how it ended, and so does its exit code.
        QMap<QString, QString> final_word;
        QString last_not_done;
        for (const QJsonObject &r : cli_process::Run{0, watch_out, QByteArray()}.results())
            final_word[r.value("serial").toString()] = r.value("result").toString();
        int done_units = 0;
        for (const QString &w : final_word)
            done_units += exit_code_of(w) == 0;
        const QList<QJsonObject> events = cli_process::Run{0, watch_out, QByteArray()}.events();
        QVERIFY(!events.isEmpty());
        const QJsonObject summary = events.last();
        QCOMPARE(summary.value("event").toString(), QString("summary"));
        QCOMPARE(summary.value("done").toInt() + summary.value("refused").toInt() +
                     summary.value("failed").toInt() + summary.value("waiting").toInt(),
                 final_word.size());
        QCOMPARE(summary.value("done").toInt(), done_units);
        if (done_units == final_word.size())
            QCOMPARE(watcher.exitCode(), 0);
        else
            QVERIFY(watcher.exitCode() != 0);
        QTEST(watched.view().flash_outcome(), "watch_flash");
        QFETCH(QString, flash);
        QFETCH(QString, watch_flash);
        if (attempts == 1 && flash == watch_flash && watch.size() == 1)
            QCOMPARE(watched.view().programmed(), single.view().programmed());
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestFrontEndsAgree test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_front_ends_agree.moc"
