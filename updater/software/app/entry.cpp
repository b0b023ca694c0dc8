#include "app/entry.h"

#include "app/connections.h"
#include "app/files.h"
#include "app/i18n.h"
#include "app/log.h"
#include "app/simulator.h"
#include "app/support_misc.h"
#include "app/unix_signals.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"
#include "gui/close_prompt.h"
#include "gui/fonts.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "history/recorder.h"
#include "settings/settings.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

QPointer<MainWindow> mainWindow;
SM_A *sm_A = nullptr;
SM_B *sm_B = nullptr;
Settings::Settings settings;

bool use_log_window = false;

const char *const layout_file_path = ":resources/settings_GUI.json";

namespace
{

// How long shutdown gives the worker to notice the stop request.
constexpr unsigned long worker_end_ms = 2000;
// How long shutdown waits for the worker once its dfu-util run has been killed.
constexpr unsigned long worker_end_after_cancel_ms = 5000;
// How often shutdown, waiting for a write, looks for a signal.
constexpr unsigned long write_end_check_ms = 100;
// How long the rest of start-up waits for the window's first frame.
constexpr int first_frame_wait_ms = 1000;

// The program ends once the write in progress has ended: asked for in the close prompt,
// or by a signal.
bool close_after_write = false;
bool shutdown_after_write = false;
int interrupts = 0;

// What the window's dfu-util runs go through; set up at start-up, it outlives the worker.
// A copy of the default runner, so it shares the cancel state that shutdown uses.
DFU::Runner &window_runner()
{
    static DFU::Runner runner = DFU::default_runner();
    return runner;
}

bool writing()
{
    return (sm_A && sm_A->is_writing()) || DFU::write_in_progress();
}

// Cutting a write short leaves the unit without complete firmware, so every way out
// of the program lets a write end first, unless the user confirmed otherwise.
bool close_allowed()
{
    if (!writing())
        return true;
    switch (close_prompt::ask_during_write(mainWindow.data())) {
    case close_prompt::close_after_write:
        // The write may have ended while the question was open.
        if (!writing())
            return true;
        qCInfo(Log::app) << "The program ends once the write has ended";
        close_after_write = true;
        return false;
    case close_prompt::close_now:
        if (writing()) {
            qCWarning(Log::app)
                << "Closing during a write at the user's request: the write is cut short "
                   "and the unit is left without complete firmware";
            DFU::cancel_all_runs();
        }
        return true;
    case close_prompt::stay:
        break;
    }
    close_after_write = false;
    return false;
}

void on_write_ended()
{
    if (!close_after_write && !shutdown_after_write)
        return;
    qCInfo(Log::app) << "The write has ended: shutting down";
    // Leaves a close prompt that is still open too.
    QCoreApplication::quit();
}

void on_termination_signal(int signal_number)
{
    if (signal_number == SIGINT && ++interrupts >= 2) {
        qCWarning(Log::app)
            << "Second interrupt: cutting every dfu-util run short, a write in progress too";
        DFU::cancel_all_runs();
        QCoreApplication::quit();
        return;
    }
    qCInfo(Log::app).noquote() << "Received signal" << signal_number << "("
                               << ::strsignal(signal_number) << "): shutting down";
    if (writing()) {
        qCInfo(Log::app) << "A write is in progress: the program ends once it has ended";
        shutdown_after_write = true;
        return;
    }
    QCoreApplication::quit();
}

// Only signals are looked at meanwhile: a second interrupt may still cut the write short.
void wait_for_write_to_end()
{
    qCInfo(Log::app) << "Waiting for the write in progress to end";
    while (!sm_A->wait(write_end_check_ms))
        unix_signals::deliver_pending();
}

// The layout comes from the carried resources, so failing to read it means a broken
// build: say which file, and end without a core dump.
Settings::GUI load_layout_or_exit()
{
    try {
        return Settings::make_GUI(layout_file_path);
    } catch (const QString &message) {
        qCCritical(Log::app).noquote() << "Cannot read the layout file" << layout_file_path << "("
                                       << message << "): this build is broken, ending.";
        Files::external_dir.remove();
        std::exit(broken_layout_exit_code);
    }
}

// Runs `then` once from the event loop, as soon as the first frame of `window` is on
// screen, or after first_frame_wait_ms for a window that is never exposed.
class AfterFirstFrame : public QObject
{
  public:
    AfterFirstFrame(QWidget *window, std::function<void()> then)
        : QObject(window), then_(std::move(then))
    {
        window->installEventFilter(this);
        QTimer::singleShot(first_frame_wait_ms, this, [this] { fire(); });
    }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Queued, so that the whole paint pass has been flushed before `then` runs.
        if (watched == parent() && event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { fire(); });
        return false;
    }

  private:
    void fire()
    {
        if (!then_)
            return;
        const std::function<void()> then = std::move(then_);
        then_ = nullptr;
        parent()->removeEventFilter(this);
        deleteLater();
        then();
    }

    std::function<void()> then_;
};

// Start-up after the first frame, in the order it always had: the log window, the device
// link, the extraction and execution test, the controllers and their wiring. No click
// reaches the state machine before this: the window's signals are wired only here.
void finish_start_up(const std::function<void(DFU::Runner *runner)> &ready)
{
    // Created even without the option, so that Ctrl+L always has a window to show.
    logWindow = new LogWindow(nullptr);
    // Closing the main window ends the program, also while the log window is open.
    logWindow->dialog->setAttribute(Qt::WA_QuitOnClose, false);
    logWindow->dialog->setWindowTitle(
        QCoreApplication::translate("entry", "Kelvora Firmware Upgrade Tool %1 - Log")
            .arg(QStringLiteral(UPDATER_VERSION)));

    if (simulator::use)
        qCInfo(Log::app) << "Will use simulator (i.e. option 'use_simulator).";
    else
        qCInfo(Log::app) << "Will use real device (i.e. no option 'use_simulator'.)";

    if (simulator::use)
        simulator::point_at_simulator(&window_runner(), simulator::normal);

    qCInfo(Log::app) << "Compiled for platform (OS):" << support_misc::compiled_for_platform()
                     << "with 'DEBUG'"
                     << (support_misc::compiled_w_DEBUG ? "defined" : "not defined");

    // Extraction and execution test; the working directory may move to a place where the
    // extracted dfu-util can run.
    DFU::dfu_util::set_up(&window_runner(), !simulator::use);
    const QString dir = Files::external_dir.path();

    const Device::FW_Info desired = DFU::desired_FW_Info();
    qCInfo(Log::app).noquote() << "Desired (embedded)" << desired;
    settings.desired_type = desired.product.type;
    settings.desired_revision = desired.revision;

    sm_A = new SM_A(dir + "/" + Files::desired_FW_fileName_dfu,
                    dir + "/" + Files::desired_FW_fileName_bin,
                    dir + "/" + Files::uploaded_FW_fileName_bin, window_runner(), nullptr);
    sm_A->rescan_delay_ms = 500;
    sm_A->poll_interval_ms = 1000;
    sm_A->desired_type = desired.product.type;
    sm_A->desired_revision = desired.revision;
    sm_A->keep_history(History::front_end_setup(
        simulator::use ? QStringLiteral("window-simulator") : QStringLiteral("window"), QString(),
        dir + "/" + Files::desired_FW_fileName_bin));
    sm_A->enable_debug_output();

    sm_B = new SM_B(sm_A, settings.desired_type, settings.desired_revision);
    sm_B->enable_debug_output();

    add_connections(qApp);
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, qApp, on_write_ended, Qt::QueuedConnection);

    // The worker starts only from the running event loop, after the wiring is complete.
    QObject::connect(sm_B, &QStateMachine::started, [] {
        qCInfo(Log::app) << "Starting sm_A";
        sm_A->start(QThread::InheritPriority);
    });
    if (ready)
        ready(&window_runner());
    sm_B->start();
}

// The options of both readings of the command line, before and after the application
// object; those read only before it (help, version, the log level) are known to both.
void add_options(QCommandLineParser *parser)
{
    const QCommandLineOption use_simulator({"s", "use-simulator"},
                                           "Use simulated device interaction.");
    const QCommandLineOption no_use_simulator({"S", "no-use-simulator"},
                                              "Disable use of simulated device interaction.");
    const QCommandLineOption log_window({"l", "use-log-window"},
                                        "Enable use of log window (open it with Ctrl-l)");
    parser->addOptions({use_simulator, no_use_simulator, log_window});
    parser->addOptions({QCommandLineOption({"q", "quiet"}, "quiet"),
                        QCommandLineOption({"v", "verbose"}, "verbose"),
                        QCommandLineOption({"h", "help"}, "help"),
                        QCommandLineOption("version", "version")});
}

void write_and_flush(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

[[noreturn]] void exit_with_usage_error(const QString &error)
{
    write_and_flush(
        stderr, i18n::translated("entry", QT_TRANSLATE_NOOP("entry", "kelvora-updater: %1\nTry "
                                                                     "'kelvora-updater --help' for "
                                                                     "more information.\n"))
                    .arg(error));
    Files::external_dir.remove();
    std::exit(1);
}

QString help_text()
{
    return i18n::translated(
        "entry",
        QT_TRANSLATE_NOOP(
            "entry",
            "Usage: kelvora-updater [OPTION]...\n"
            "Upgrade the firmware of Kelvora units over USB (DFU device 0483:df11).\n"
            "\n"
            "Options:\n"
            "  -s, --use-simulator     simulated device interaction: a virtual unit\n"
            "  -S, --no-use-simulator  a real device, even when -s is given too\n"
            "  -l, --use-log-window    collect the log in the log window (Ctrl+L)\n"
            "  -q, --quiet             no log messages on standard error\n"
            "  -v, --verbose           all log messages, debug included\n"
            "  -h, --help              show this help and exit\n"
            "      --version           show the version and exit\n"
            "\n"
            "Without -q or -v standard error gets warnings and errors only; QT_LOGGING_RULES\n"
            "picks categories (kelvora.app, kelvora.dfu, kelvora.dfu.run, kelvora.device,\n"
            "kelvora.control, kelvora.gui, kelvora.settings, kelvora.history).\n"
            "\n"
            "Keys: Tab moves between the buttons, Space, Return or Enter presses the one\n"
            "with the focus; Ctrl+L shows and hides the log window; Escape or Q stops the\n"
            "device handling; Ctrl+Q closes the window (during a write it asks first).\n"
            "\n"
            "Exit status:\n"
            "  0    closed normally\n"
            "  1    usage error\n"
            "  2    the layout file of this build cannot be read\n"
            "  3    no display to open the window on (kelvora-updater-cli needs none)\n"
            "\n"
            "See also kelvora-updater(1) and kelvora-updater-cli(1).\n"));
}

// Messages logged while the application object is made, held until it has found a display.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};

struct DisplayCheck {
    QtMessageHandler previous = nullptr;
    std::vector<HeldMessage> held;
};

DisplayCheck &display_check()
{
    static DisplayCheck check;
    return check;
}

// Qt's own words for a missing display are several lines and end in an abort: one line of
// the program's own says it instead, with what Qt found wrong.
[[noreturn]] void say_no_display(const QString &fatal)
{
    const bool nothing_set = qEnvironmentVariableIsEmpty("DISPLAY") &&
                             qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
                             qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    QString why;
    if (nothing_set) {
        why = i18n::translated("entry", QT_TRANSLATE_NOOP("entry", "DISPLAY is not set"));
    } else {
        for (const HeldMessage &message : display_check().held)
            if (message.category.startsWith("qt.qpa") && message.type != QtDebugMsg &&
                message.type != QtInfoMsg) {
                why = message.text.section(QLatin1Char('\n'), 0, 0).trimmed();
                break;
            }
        if (why.isEmpty())
            why = fatal.section(QLatin1Char('\n'), 0, 0).trimmed();
    }
    write_and_flush(
        stderr, i18n::translated(
                    "entry", QT_TRANSLATE_NOOP("entry", "kelvora-updater: no display to open the "
                                                        "window on (%1); kelvora-updater-cli "
                                                        "upgrades units without one\n"))
                    .arg(why));
    Files::external_dir.remove();
    std::_Exit(no_display_exit_code);
}

void hold_until_display(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg)
        say_no_display(text);
    display_check().held.push_back(
        {type, QByteArray(context.category ? context.category : "default"), text});
}

} // namespace

void set_window_icon()
{
    // Wayland finds the icon and the name by the desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvora-updater"));
    QIcon icon = QIcon::fromTheme(QStringLiteral("kelvora-updater"));
    // Without a desktop's theme (a bare X server, offscreen) Qt looks in no icon folder of
    // the system's, and hicolor is a theme only where its index is installed: the sizes the
    // package installs into it are taken one by one then.
    if (icon.isNull()) {
        for (const QString &icons : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                              QStringLiteral("icons/hicolor"),
                                                              QStandardPaths::LocateDirectory))
            for (const QString &size : QDir(icons).entryList({"*x*"}, QDir::Dirs)) {
                const QString file = icons + "/" + size + "/apps/kelvora-updater.png";
                if (QFileInfo(file).isFile())
                    icon.addFile(file);
            }
    }
    if (icon.isNull()) {
        qCInfo(Log::gui) << "No icon kelvora-updater in the icon theme: the window shows none";
        return;
    }
    QGuiApplication::setWindowIcon(icon);
}

void paint_without_gl()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION") &&
        !qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
}

void read_command_line(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    add_options(&parser);
    if (!parser.parse(arguments))
        exit_with_usage_error(parser.errorText());
    if (parser.isSet("help")) {
        write_and_flush(stdout, help_text());
        std::exit(0);
    }
    if (parser.isSet("version")) {
        write_and_flush(stdout, QStringLiteral("kelvora-updater " UPDATER_VERSION "\n"));
        std::exit(0);
    }
    if (parser.isSet("quiet") && parser.isSet("verbose"))
        exit_with_usage_error(i18n::translated(
            "entry", QT_TRANSLATE_NOOP("entry", "--quiet and --verbose exclude each other")));
    if (parser.isSet("quiet"))
        Log::set_level(Log::Level::quiet);
    else if (parser.isSet("verbose"))
        Log::set_level(Log::Level::verbose);
    else if (parser.isSet("use-log-window"))
        Log::set_level(Log::Level::detail);
    else
        Log::set_level(Log::Level::normal);
    qCInfo(Log::app).noquote() << "Kelvora Firmware Upgrade Tool" << UPDATER_VERSION;
}

void parse_arguments(QCoreApplication *app)
{
    QCommandLineParser parser;
    add_options(&parser);
    if (!parser.parse(app->arguments()))
        exit_with_usage_error(parser.errorText());

    qCDebug(Log::app).nospace() << "Initial value of 'simulator::use'=" << simulator::use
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

void expect_display()
{
    DisplayCheck &check = display_check();
    check.held.clear();
    check.previous = qInstallMessageHandler(hold_until_display);
}

void display_found()
{
    DisplayCheck &check = display_check();
    qInstallMessageHandler(check.previous);
    std::vector<HeldMessage> held;
    held.swap(check.held);
    for (const HeldMessage &message : held) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        if (check.previous)
            check.previous(message.type, context, message.text);
    }
}

void GUI_init(std::function<void(DFU::Runner *runner)> ready)
{
    i18n::install_translations();
    parse_arguments(QCoreApplication::instance());
    if (use_log_window) {
        // The log window is made after the main window's first frame and shows what was
        // logged until then first.
        keep_lines_for_log_window();
        Files::install_message_handler(logWindowMessageHandler);
    }
    // From here on a logout or Ctrl+C ends the program through its own shutdown.
    unix_signals::catch_termination_signals(qApp, on_termination_signal);
    for (const QString &base : Files::working_dir_bases())
        Files::remove_stale_working_dirs(base);
    // The two longest steps before the window need not wait for each other: the font
    // database fills (the font set-up's system scan) in a thread of its own while this one
    // decodes the background picture.
    std::thread font_database([] { QFontDatabase database; });
    preload_background();
    font_database.join();
    support::setup_fonts();

    // The window needs nothing extracted: it shows the carried image's block as the
    // resource holds it, and the rest of start-up waits until it is on screen.
    const Device::FW_Info carried = DFU::carried_FW_Info();
    settings.gui = load_layout_or_exit();
    settings.desired_type = carried.product.type;
    settings.desired_revision = carried.revision;

    set_window_icon();
    mainWindow = MainWindow_factory(&settings, nullptr, simulator::use);
    mainWindow->setWindowTitle("Kelvora Firmware Upgrade Tool");
    mainWindow->close_allowed = close_allowed;
    mainWindow->show();
    new AfterFirstFrame(mainWindow.data(), [ready] { finish_start_up(ready); });
}

int GUI_cleanup(int result)
{
    qCInfo(Log::app) << "app.exec() returns: " << result;
    // Closed before its first frame: start-up never got as far as the controllers.
    if (!sm_A || !sm_B) {
        qCInfo(Log::app) << "Ended before the controllers were started";
        return result;
    }
    sm_B->stop();
    // No write begins after this; one in progress ends by itself (the runner cuts off one
    // that hangs), since a write cut short leaves the unit without complete firmware.
    sm_A->do_stop();
    if (writing())
        wait_for_write_to_end();
    qCInfo(Log::app) << "Waiting 2 s before deleting objects";
    sm_A->wait(worker_end_ms);

    // Deleting the worker waits for its thread, so a dfu-util run that hangs would
    // keep the process alive: cut it off rather than wait without end.
    if (sm_A->isRunning()) {
        qCWarning(Log::app) << "SM_A still busy, cancelling its dfu-util run";
        DFU::cancel_runs();
        if (!sm_A->wait(worker_end_after_cancel_ms)) {
            if (writing()) {
                wait_for_write_to_end();
            } else {
                qCWarning(Log::app) << "SM_A still not ended, terminating its thread";
                sm_A->terminate();
                sm_A->wait();
            }
        }
    }

    delete sm_A;
    delete sm_B;
    return result;
}
