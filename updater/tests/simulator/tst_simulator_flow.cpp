#include "app/connections.h"
#include "app/entry.h"
#include "app/simulator.h"
#include "app/support_misc.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/dfu_command.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "settings/settings.h"

#include "fake_program.h"
#include "file_io.h"
#include "signal_count.h"
#include "simulated_bus.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace
{

void ignore_messages(QtMsgType, const QMessageLogContext &, const QString &) {}

// The worker and the state machine wired as the program wires them, without a window,
// on the simulated bus of one prepared configuration.
struct Flow {
    DFU::Runner runner; // pointed at the simulator
    QTemporaryDir dir;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;

    Flow()
    {
        simulator::point_at_simulator(&runner, simulator::fast_progress);
        QFile::copy(QStringLiteral(CARRIED_IMAGE), dir.filePath("firmware.bin"));
        worker.reset(new SM_A(dir.filePath("firmware.dfu"), dir.filePath("firmware.bin"),
                              dir.filePath("uploaded_FW.bin"), runner));
        worker->rescan_delay_ms = 20;
        worker->poll_interval_ms = 20;
        machine.reset(new SM_B(worker.get(), Device::Type(0x8C), QStringLiteral("D3")));
        SM_A *w = worker.get();
        QObject::connect(machine.get(), &QStateMachine::started, [w] { w->start(); });
    }

    ~Flow()
    {
        machine->stop();
        worker->do_stop();
        worker->wait(20000);
        machine.reset();
    }

    QString state() const
    {
        const auto active = machine->configuration();
        return active.size() == 1 ? (*active.begin())->objectName().left(2) : QStringLiteral("?");
    }
};

// The window on top, wired by the program's own wiring to this worker and state
// machine, with the shipped layout (or another one).
struct WindowFlow {
    Flow flow;
    std::unique_ptr<MainWindow> window;

    explicit WindowFlow(const QString &layout = QStringLiteral(":resources/settings_GUI.json"))
    {
        settings.gui = layout.startsWith(':') ? Settings::make_GUI(layout) : Settings::GUI(layout);
        settings.desired_type = Device::Type(0x8C);
        settings.desired_revision = QStringLiteral("D3");
        window.reset(MainWindow_factory(&settings, nullptr, true));
        mainWindow = window.get();
        sm_A = flow.worker.get();
        sm_B = flow.machine.get();
        add_connections(qApp);
    }

    ~WindowFlow()
    {
        flow.machine->stop();
        flow.worker->do_stop();
        flow.worker->wait(20000);
        window.reset();
        mainWindow = nullptr;
    }

    // What a screen reader says: the label's text without its markup.
    QString status() const { return window->status_label->accessibleName(); }
    bool install() const { return window->install_button->isEnabled(); }
    QString install_text() const { return window->install_button->text(); }
    bool bar() const { return window->progress_bar->isVisible(); }
    QString bar_text() const { return window->progress_bar->text(); }
};

void load_config(const Flow &flow, const QString &config, const char *return_delay = "0.5")
{
    qputenv("DFU_UTIL_SIMULATOR_STATE", flow.dir.filePath("state").toLocal8Bit());
    qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", return_delay);
    qputenv("DFU_UTIL_SIMULATOR_FIRMWARE", flow.dir.filePath("firmware.bin").toLocal8Bit());
    QCOMPARE(simulator::sim_setup_prepared_config(flow.runner, config), 0);
}

const QString no_unit_note =
    "Note: If there is no connection, press and hold left knob while connecting cable.";
const QString writing_text = "The firmware is being written to the R6 or R6X. Keep the unit "
                             "connected until the write has ended.";

// Every later download waits while the file `gate` exists, then runs as before.
void hold_downloads(Flow *flow, const QString &gate)
{
    const QTemporaryDir &dir = flow->dir;
    DFU::Command &download = flow->runner.commands[DFU::download_FW];
    download.arguments.prepend(download.program);
    download.program = write_fake_program(
        dir, "gated-download",
        QString("while [ -f '%1' ]; do sleep 0.05; done\nexec \"$@\"").arg(gate).toUtf8());
}

} // namespace

class TestSimulatorFlow : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        simulator::directory = QStringLiteral(UPDATER_SIMULATOR_DIR);
        qInstallMessageHandler(ignore_messages);
    }

    // Each prepared configuration, from the unit's arrival to the state the user is left in;
    // "install" lists the states in which the user clicks install, in order.
    void configurations_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("install");
        QTest::addColumn<QString>("final_state");
        QTest::addColumn<bool>("device_error");

        QTest::newRow("older revision: written, back, verified")
            << "needs_upgrade" << QStringList{"B2"} << "B6" << false;
        QTest::newRow("up to date: verified by itself")
            << "up_to_date" << QStringList{} << "B6" << false;
        QTest::newRow("flash differs: found, written again, verified")
            << "up_to_date_flash_differs" << QStringList{"B7"} << "B6" << false;
        QTest::newRow("blank OTP: refused") << "blank_otp" << QStringList{} << "B9" << false;
        QTest::newRow("other product: refused")
            << "other_product" << QStringList{} << "B8" << false;
        QTest::newRow("unknown product byte: refused")
            << "unknown_product" << QStringList{} << "B8" << false;
        QTest::newRow("no unit") << "no_unit" << QStringList{} << "B1" << false;
        QTest::newRow("two units: none taken") << "two_units" << QStringList{} << "B1" << false;
        QTest::newRow("three alternate settings: not taken")
            << "three_alternates" << QStringList{} << "B1" << false;
        QTest::newRow("OTP read fails: nothing happens")
            << "otp_read_fails" << QStringList{} << "B1" << true;
        QTest::newRow("download fails: the part written does not verify")
            << "download_fails" << QStringList{"B2"} << "B7" << false;
        QTest::newRow("download fails once: the second install works")
            << "download_fails_once" << QStringList{"B2", "B7"} << "B6" << false;
        QTest::newRow("last status lost: written all the same")
            << "download_status_lost" << QStringList{"B2"} << "B6" << false;
        QTest::newRow("read-back fails") << "readback_fails" << QStringList{} << "B7" << false;
        QTest::newRow("read-back short") << "readback_short" << QStringList{} << "B7" << false;
    }

    void configurations()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, install);
        QFETCH(QString, final_state);
        QFETCH(bool, device_error);

        Flow flow;
        QVERIFY(flow.dir.isValid());
        qputenv("DFU_UTIL_SIMULATOR_STATE", flow.dir.filePath("state").toLocal8Bit());
        qputenv("DFU_UTIL_SIMULATOR_RETURN_DELAY", "0.5");
        qputenv("DFU_UTIL_SIMULATOR_FIRMWARE", flow.dir.filePath("firmware.bin").toLocal8Bit());
        QCOMPARE(simulator::sim_setup_prepared_config(flow.runner, config), 0);

        SignalCount errors(flow.worker.get(), &SM_A::sig_DeviceError);
        flow.machine->start();
        for (const QString &state : install) {
            QTRY_COMPARE_WITH_TIMEOUT(flow.state(), state, 20000);
            flow.machine->do_download();
        }
        QTRY_COMPARE_WITH_TIMEOUT(flow.state(), final_state, 20000);
        if (device_error) {
            QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 20000);
        } else {
            // And there it stays while the unit stays.
            SignalCount polls(flow.worker.get(), &SM_A::sig_scanning);
            QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 3, 20000);
            QCOMPARE(errors.count(), 0);
        }
        QCOMPARE(flow.state(), final_state);
    }

    // What the window says at the end of each road, as the user reads it.
    void window_says_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("install_in"); // states in which the user clicks install
        QTest::addColumn<QStringList>("status");     // all of these are in the status line
        QTest::addColumn<bool>("install");
        QTest::addColumn<QString>("bar"); // the bar's text; empty: the bar is hidden

        const QStringList none;
        QTest::newRow("no access: how to get it")
            << "no_access" << none
            << QStringList{"A unit is connected, but this user may not open it.",
                           "kelvora-updater package", "man kelvora-updater", "replug"}
            << false << QString();
        QTest::newRow("two units: connect one")
            << "two_units" << none
            << QStringList{"More than one unit is connected. Connect only one unit."} << false
            << QString();
        QTest::newRow("unreadable unit: reconnect")
            << "otp_read_fails" << none
            << QStringList{"cannot be read. Reconnect it while holding the left knob."} << false
            << QString();
        QTest::newRow("three alternate settings: not this bootloader")
            << "three_alternates" << none
            << QStringList{"The connected USB device is not a unit this tool can upgrade."} << false
            << QString();
        QTest::newRow("another product: named")
            << "other_product" << none
            << QStringList{"This tool upgrades R6 or R6X units; the connected unit is a K5."}
            << false << QString();
        QTest::newRow("unknown product")
            << "unknown_product" << none
            << QStringList{"This tool upgrades R6 or R6X units; the connected unit is of a "
                           "product it does not know."}
            << false << QString();
        QTest::newRow("blank record: contact service")
            << "blank_otp" << none
            << QStringList{"empty product record and cannot be upgraded with this tool.",
                           "Please contact service."}
            << false << QString();
        QTest::newRow("written and verified")
            << "needs_upgrade" << QStringList{"B2"}
            << QStringList{"Connected to R6 or R6X with firmware version D3"} << false
            << "Done. Disconnect USB cable.";
        QTest::newRow("failed write: did not complete, try again")
            << "download_fails" << QStringList{"B2"}
            << QStringList{"The upgrade of the R6 or R6X did not complete. Click the button to "
                           "try again."}
            << true << QString();
        QTest::newRow("verification differs: install again")
            << "up_to_date_flash_differs" << none
            << QStringList{"The firmware in the R6 or R6X does not match. Click the button to "
                           "install it again."}
            << true << QString();
        // A read-back that failed tells nothing against the flash: the unit of the carried
        // revision is not offered a write for it, only a new check.
        QTest::newRow("read-back fails: dfu-util's reason, check again")
            << "readback_fails" << none
            << QStringList{"The firmware in the R6 or R6X could not be checked (",
                           "(dfuse_upload: libusb_control_msg returned ",
                           "Reconnect the unit while holding the left knob to check it again."}
            << false << QString();
        QTest::newRow("read-back short: could not be checked, not a difference")
            << "readback_short" << none
            << QStringList{"could not be checked (dfu-util read back ", " of 627548 bytes)"}
            << false << QString();
    }

    void window_says()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, install_in);
        QFETCH(QStringList, status);
        QFETCH(bool, install);
        QFETCH(QString, bar);

        WindowFlow w;
        QVERIFY(w.flow.dir.isValid());
        load_config(w.flow, config);
        w.flow.machine->start();
        for (const QString &state : install_in) {
            QTRY_COMPARE_WITH_TIMEOUT(w.flow.state(), state, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(w.install(), 5000);
            w.window->install_button->click();
            QTRY_VERIFY_WITH_TIMEOUT(w.flow.state() != state, 20000);
        }
        const auto says_all = [&] {
            for (const QString &part : status)
                if (!w.status().contains(part))
                    return false;
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(says_all(), qPrintable(w.status()), 20000);
        // And it stays so while the worker keeps looking (an unreadable unit is only
        // watched until it goes).
        if (config != "otp_read_fails") {
            SignalCount polls(w.flow.worker.get(), &SM_A::sig_scanning);
            QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 3, 20000);
            QVERIFY2(says_all(), qPrintable(w.status()));
        }
        QCOMPARE(w.install(), install);
        QCOMPARE(w.bar(), !bar.isEmpty());
        if (!bar.isEmpty())
            QCOMPARE(w.bar_text(), bar);
        // A greyed button never invites a click.
        QCOMPARE(w.install_text() == "Click here to start upgrade.", install);
    }

    // The unit runs its new firmware after the write and is away until the user brings
    // it back: the window says so, not "no unit", and checks it once it is back.
    void window_waits_for_the_written_unit()
    {
        WindowFlow w;
        // Away until the test brings it back.
        load_config(w.flow, "needs_upgrade", "600");
        w.flow.machine->start();
        QTRY_VERIFY_WITH_TIMEOUT(w.install(), 20000);
        QVERIFY(!w.bar());
        w.window->install_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.status().startsWith("The firmware is written. To check it, "
                                                       "disconnect the unit and reconnect it "
                                                       "while holding the left knob."),
                                 20000);
        QVERIFY(w.bar());
        QCOMPARE(w.bar_text(), QString("Written: reconnect to check"));
        QVERIFY(!w.install());
        QCOMPARE(w.flow.state(), QString("B1"));
        QVERIFY(plug_back_units(simulator::directory, w.flow.dir.filePath("state")));
        QTRY_COMPARE_WITH_TIMEOUT(w.bar_text(), QString("Done. Disconnect USB cable."), 20000);
        QCOMPARE(w.status(), QString("Connected to R6 or R6X with firmware version D3"));
    }

    // The bar appears only for a download the state machine took on.
    void window_ignores_clicks_it_cannot_take_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("state");

        QTest::newRow("no unit") << "no_unit"
                                 << "B1";
        QTest::newRow("blank record") << "blank_otp"
                                      << "B9";
    }

    void window_ignores_clicks_it_cannot_take()
    {
        QFETCH(QString, config);
        QFETCH(QString, state);
        if (have_service_build())
            QSKIP("a service build may force the button on");

        WindowFlow w;
        load_config(w.flow, config);
        SignalCount writes(w.flow.worker.get(), &SM_A::sig_FwDownloading);
        w.flow.machine->start();
        QTRY_COMPARE_WITH_TIMEOUT(w.flow.state(), state, 20000);
        SignalCount settled(w.flow.worker.get(), &SM_A::sig_scanning);
        QTRY_VERIFY_WITH_TIMEOUT(settled.count() >= 2, 20000);
        const QString before = w.status();

        QTest::keyClick(w.window.get(), Qt::Key_A);
        QVERIFY(!w.install());
        // Even a click that reaches the button by other means starts nothing.
        emit w.window->install_button->clicked();
        SignalCount polls(w.flow.worker.get(), &SM_A::sig_scanning);
        QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 3, 20000);
        QVERIFY(!w.bar());
        QCOMPARE(w.status(), before);
        QCOMPARE(w.flow.state(), state);
        QCOMPARE(writes.count(), 0);
    }

    // After Escape nothing more happens, and the window says it may be closed.
    void window_after_escape()
    {
        WindowFlow w;
        load_config(w.flow, "needs_upgrade");
        w.flow.machine->start();
        QTRY_VERIFY_WITH_TIMEOUT(w.install(), 20000);
        QTest::keyClick(w.window.get(), Qt::Key_Escape);
        QVERIFY(!w.install());
        QVERIFY(!w.bar());
        QCOMPARE(w.status(), QString("Device handling has stopped. You can close the window now "
                                     "(Ctrl+Q). To serve a unit again, start the tool again."));
        w.window->install_button->click();
        QVERIFY(!w.bar());
        QVERIFY(w.flow.worker->wait(20000));
        QCOMPARE(w.status(), QString("Device handling has stopped. You can close the window now "
                                     "(Ctrl+Q). To serve a unit again, start the tool again."));
        QVERIFY(w.window->isVisible());
    }

    // While the bar runs for a write, at every step of it, the status line says that the
    // firmware is being written, also over what a failed write left there.
    void window_says_while_writing_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("install_in"); // states in which the user clicks install
        QTest::addColumn<QString>("before_retry");   // the status before the last click

        QTest::newRow("first write") << "needs_upgrade" << QStringList{"B2"} << QString();
        QTest::newRow("retry after a failed write")
            << "download_fails_once" << QStringList{"B2", "B7"}
            << "The upgrade of the R6 or R6X did not complete. Click the button to try again.";
    }

    void window_says_while_writing()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, install_in);
        QFETCH(QString, before_retry);

        QStringList seen; // the status at each step of a write's bar
        WindowFlow w;
        load_config(w.flow, config);
        SignalCount writes(w.flow.worker.get(), &SM_A::sig_FwDownloaded);
        QObject::connect(w.window->progress_bar, &QProgressBar::valueChanged, [&] {
            if (w.bar() && w.bar_text().startsWith("Upgrading firmware"))
                seen << w.status();
        });
        w.flow.machine->start();
        for (const QString &state : install_in) {
            QTRY_COMPARE_WITH_TIMEOUT(w.flow.state(), state, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(w.install(), 5000);
            if (state == install_in.last() && !before_retry.isEmpty())
                QTRY_COMPARE_WITH_TIMEOUT(w.status(), before_retry, 5000);
            const int steps_before = seen.size();
            const int writes_before = writes.count();
            w.window->install_button->click();
            QTRY_COMPARE_WITH_TIMEOUT(writes.count(), writes_before + 1, 20000);
            // A write that fails at once may leave the bar no time for a step.
            if (state == install_in.last())
                QVERIFY2(seen.size() > steps_before, qPrintable(state));
        }
        QTRY_COMPARE_WITH_TIMEOUT(w.flow.state(), QString("B6"), 20000);
        for (const QString &status : seen)
            QCOMPARE(status, writing_text);
        QCOMPARE(w.status(), QString("Connected to R6 or R6X with firmware version D3"));
    }

    // Escape during a write: the bar stays and the window asks to keep the unit connected;
    // only once the write has ended does it say that the window may be closed.
    void window_escape_during_a_write_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("ended"); // the status once the write has ended
        QTest::addColumn<QString>("bar");   // the bar's text then; empty: hidden

        QTest::newRow("written") << "needs_upgrade"
                                 << "The firmware is written, but not checked. Device handling "
                                    "has stopped. You can close the window now."
                                 << "Written, not checked";
        QTest::newRow("write failed")
            << "download_fails"
            << "The upgrade of the R6 or R6X did not complete. Device handling has stopped. You "
               "can close the window now and upgrade the unit again at the next start."
            << QString();
    }

    void window_escape_during_a_write()
    {
        QFETCH(QString, config);
        QFETCH(QString, ended);
        QFETCH(QString, bar);

        WindowFlow w;
        load_config(w.flow, config);
        const QString gate = w.flow.dir.filePath("gate");
        QVERIFY(write_file(gate, QByteArray()));
        // A failed check must not leave the write held, and the worker with it.
        const struct Opener {
            QString gate;
            ~Opener() { QFile::remove(gate); }
        } open_gate_afterwards{gate};
        hold_downloads(&w.flow, gate);
        SignalCount written(w.flow.worker.get(), &SM_A::sig_FwDownloaded);
        w.flow.machine->start();
        QTRY_VERIFY_WITH_TIMEOUT(w.install(), 20000);
        w.window->install_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.flow.worker->is_writing(), 20000);

        QTest::keyClick(w.window.get(), Qt::Key_Escape);
        const QString stopping = "The firmware is still being written: device handling stops once "
                                 "the write has ended. Keep the unit connected until then.";
        QCOMPARE(w.status(), stopping);
        QVERIFY(w.bar());
        QVERIFY(!w.install());
        // Still so while the write is held.
        QTRY_VERIFY_WITH_TIMEOUT(w.window->progress_bar->value() >= 1, 5000);
        QCOMPARE(w.status(), stopping);
        QVERIFY(w.bar());
        QCOMPARE(written.count(), 0);

        QVERIFY(QFile::remove(gate));
        QTRY_COMPARE_WITH_TIMEOUT(w.status(), ended, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), 1, 5000);
        QCOMPARE(w.bar(), !bar.isEmpty());
        if (!bar.isEmpty()) {
            QCOMPARE(w.bar_text(), bar);
            QCOMPARE(w.window->progress_bar->value(), w.window->progress_bar->maximum());
        }
        QVERIFY(w.flow.worker->wait(20000));
        QCOMPARE(w.status(), ended);
        QVERIFY(w.window->isVisible());
    }

    // A write that reports no progress: the bar runs by the clock and still ends.
    void window_without_reported_progress()
    {
        WindowFlow w;
        load_config(w.flow, "needs_upgrade");
        // Prints dfu-util's banner, writes nothing and ends only once the test opens the
        // gate (or after 30 s), so the bar's clock cannot race the end of the write.
        const QString gate = w.flow.dir.filePath("write-may-end");
        DFU::Command &download = w.flow.runner.commands[DFU::download_FW];
        download.program =
            write_fake_program(w.flow.dir, "silent-dfu-util",
                               "printf 'dfu-util 0.9\\n\\n'\n" + wait_for_gate(gate) + "exit 0");
        download.arguments.clear();
        w.flow.machine->start();
        QTRY_VERIFY_WITH_TIMEOUT(w.install(), 20000);
        w.window->install_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.bar(), 5000);
        QCOMPARE(w.bar_text(), QString("Upgrading firmware"));
        QTRY_VERIFY_WITH_TIMEOUT(w.window->progress_bar->value() >= 1, 10000);
        QCOMPARE(w.bar_text(), QString("Upgrading firmware"));
        QVERIFY(open_gate(gate));
        // Nothing was written, so the unit is offered the install again, bar gone.
        QTRY_VERIFY_WITH_TIMEOUT(!w.bar() && w.install(), 20000);
        QCOMPARE(w.status(), QString("Connected to R6 or R6X with firmware version D2"));
    }

    // A listing that never ends is cut off at its limit; the window says so, with no bar.
    void window_after_a_hung_run()
    {
        WindowFlow w;
        w.flow.runner.limits.hang_limit_ms[DFU::list] = 500;
        load_config(w.flow, "listing_hangs");
        w.flow.machine->start();
        QTRY_VERIFY2_WITH_TIMEOUT(
            w.status().startsWith("A USB operation did not finish and was stopped ("),
            qPrintable(w.status()), 20000);
        QVERIFY2(w.status().endsWith("Reconnect the unit while holding the left knob."),
                 qPrintable(w.status()));
        QVERIFY(!w.bar());
        QVERIFY(!w.install());
        w.flow.machine->stop();
        w.flow.worker->do_stop();
        QVERIFY(w.flow.worker->wait(20000));
    }

    // A layout written before the newer texts still says what goes on.
    void window_with_an_older_layout()
    {
        WindowFlow w(R"({"labels": [
            {"id": "8b2", "text": "Install", "create": false},
            {"id": "status_noDev", "text": "No unit yet.", "position": {"x": 32, "y": 473}}]})");
        load_config(w.flow, "two_units");
        QCOMPARE(w.status(), QString("No unit yet."));
        QCOMPARE(w.install_text(), QString("Upgrade not available"));
        w.flow.machine->start();
        QTRY_COMPARE_WITH_TIMEOUT(
            w.status(), QString("More than one unit is connected. Connect only one unit."), 20000);
    }
};

QTEST_MAIN(TestSimulatorFlow)
#include "tst_simulator_flow.moc"
