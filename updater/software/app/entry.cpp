#include "app/entry.h"

#include "app/connections.h"
#include "app/files.h"
#include "app/simulator.h"
#include "app/support_misc.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"
#include "gui/fonts.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "settings/settings.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QThread>

#include <cstdlib>

QPointer<MainWindow> mainWindow;
SM_A *sm_A = nullptr;
SM_B *sm_B = nullptr;
Settings::Settings settings;

bool use_log_window = false;

const char *const layout_file_path = ":resources/settings_GUI.json";

namespace
{

// How long shutdown waits for the worker once its dfu-util run has been killed.
constexpr unsigned long worker_end_after_cancel_ms = 5000;

// The layout comes from the carried resources, so failing to read it means a broken
// build: say which file, and end without a core dump.
Settings::GUI load_layout_or_exit()
{
    try {
        return Settings::make_GUI(layout_file_path);
    } catch (const QString &message) {
        qCritical().noquote() << "Cannot read the layout file" << layout_file_path << "(" << message
                              << "): this build is broken, ending.";
        std::exit(broken_layout_exit_code);
    }
}

} // namespace

void parse_arguments(QCoreApplication *app)
{
    QCommandLineParser parser;
    const QCommandLineOption use_simulator({"s", "use-simulator"},
                                           "Use simulated device interaction.");
    const QCommandLineOption no_use_simulator({"S", "no-use-simulator"},
                                              "Disable use of simulated device interaction.");
    const QCommandLineOption log_window({"l", "use-log-window"},
                                        "Enable use of log window (open it with Ctrl-l)");
    parser.addOptions({use_simulator, no_use_simulator, log_window});
    parser.process(*app);

    qDebug().nospace() << "Initial value of 'simulator::use'=" << simulator::use
                       << ", isSet('-s')=" << parser.isSet("use-simulator")
                       << ", isSet('-S')=" << parser.isSet("no-use-simulator");

    if (parser.isSet("use-simulator"))
        simulator::use = true;
    // Checked second so that -S wins whatever the order on the command line.
    if (parser.isSet("no-use-simulator"))
        simulator::use = false;
    if (parser.isSet("use-log-window"))
        use_log_window = true;
}

void GUI_init()
{
    parse_arguments(QCoreApplication::instance());
    support::setup_fonts();

    // Created even without the option, so that Ctrl+L always has a window to show.
    logWindow = new LogWindow(nullptr);
    // Closing the main window ends the program, also while the log window is open.
    logWindow->dialog->setAttribute(Qt::WA_QuitOnClose, false);
    if (use_log_window)
        qInstallMessageHandler(logWindowMessageHandler);

    if (simulator::use)
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
    else
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";

    const QString dir = Files::external_dir.path();
    if (simulator::use)
        simulator::setup_for_simulated_dfu_util(simulator::normal);
    else
        DFU::Command::path = dir;

    qInfo() << "Compiled for platform (OS):" << support_misc::compiled_for_platform()
            << "with 'DEBUG'" << (support_misc::compiled_w_DEBUG ? "defined" : "not defined");

    Files::extract_resources({Files::desired_FW_dfu, Files::desired_FW_bin,
                              Files::dfu_util_executable, Files::libusb_dylib},
                             true);
    support_misc::mark_file_executable(DFU::dfu_util::full_path());
    DFU::dfu_util::execution_test();

    const Device::FW_Info desired = DFU::desired_FW_Info();
    qInfo().noquote() << "Desired (embedded)" << desired;

    settings.gui = load_layout_or_exit();
    settings.desired_type = desired.product.type;
    settings.desired_revision = desired.revision;

    mainWindow = MainWindow_factory(&settings, nullptr, simulator::use);
    mainWindow->setWindowTitle("Kelvora Firmware Upgrade Tool");

    sm_A = new SM_A(dir + "/" + Files::desired_FW_fileName_dfu,
                    dir + "/" + Files::desired_FW_fileName_bin,
                    dir + "/" + Files::uploaded_FW_fileName_bin, nullptr);
    sm_A->rescan_delay_ms = 500;
    sm_A->poll_interval_ms = 1000;
    sm_A->enable_debug_output();

    sm_B = new SM_B(sm_A, settings.desired_type, settings.desired_revision);
    sm_B->enable_debug_output();

    add_connections(qApp);

    // The worker starts only from the running event loop, after the wiring is complete.
    QObject::connect(sm_B, &QStateMachine::started, [] {
        qInfo() << "Starting sm_A";
        sm_A->start(QThread::InheritPriority);
    });
    sm_B->start();
    mainWindow->show();
}

int GUI_cleanup(int result)
{
    qInfo() << "app.exec() returns: " << result;
    sm_B->stop();
    sm_A->do_stop();
    qInfo() << "Waiting 2 s before deleting objects";
    QThread::sleep(2);

    // Deleting the worker waits for its thread, so a dfu-util run that hangs would
    // keep the process alive: cut it off rather than wait without end.
    if (sm_A && sm_A->isRunning()) {
        qWarning() << "SM_A still busy, cancelling its dfu-util run";
        DFU::cancel_runs();
        if (!sm_A->wait(worker_end_after_cancel_ms)) {
            qWarning() << "SM_A still not ended, terminating its thread";
            sm_A->terminate();
            sm_A->wait();
        }
    }

    if (sm_A)
        delete sm_A;
    if (sm_B)
        delete sm_B;
    return result;
}
