#include "cli/cli_main.h"

#include "app/files.h"
#include "app/i18n.h"
#include "app/log.h"
#include "app/simulator.h"
#include "app/support_misc.h"
#include "app/unix_signals.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/history_command.h"
#include "cli/session_log.h"
#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_util.h"
#include "history/recorder.h"
#include "history/shared_store.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace Cli
{

namespace
{

void write_out(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Makes the carried dfu-util (or the simulator script) ready to run; why it is not, or empty.
// The same start-up as the window's: earlier runs' leftovers go, and the working directory
// moves to where the extracted dfu-util can run.
QString prepare_helper(DFU::Runner *runner, bool simulated)
{
    for (const QString &base : Files::working_dir_bases())
        Files::remove_stale_working_dirs(base);
    if (simulated)
        simulator::point_at_simulator(runner, simulator::normal);
    DFU::dfu_util::set_up(runner, !simulated);
    if (!DFU::dfu_util::helper_problem().isEmpty())
        return DFU::dfu_util::helper_problem();
    const QString dir = Files::external_dir.path();
    if (simulated) {
        // The units' folders are not where the simulator looks for the carried image.
        if (qEnvironmentVariableIsEmpty("DFU_UTIL_SIMULATOR_FIRMWARE"))
            qputenv("DFU_UTIL_SIMULATOR_FIRMWARE",
                    QFile::encodeName(dir + QLatin1Char('/') + Files::desired_FW_fileName_bin));
    }
    if (!DFU::dfu_util::execution_test_passed())
        return simulated
                   ? QCoreApplication::translate("cli", "the simulator script cannot run")
                   : QCoreApplication::translate("cli", "the carried dfu-util cannot run in ") +
                         dir;
    return QString();
}

// The prepared configuration named in the environment, loaded into the simulated bus.
QString load_simulator_config(const DFU::Runner &runner)
{
    const QString name = qEnvironmentVariable("DFU_UTIL_SIMULATOR_CONFIG");
    if (name.isEmpty())
        return QString();
    // A plain name only: it is looked up as a file beside the script.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!plain.match(name).hasMatch() || simulator::sim_setup_prepared_config(runner, name) != 0)
        return QCoreApplication::translate(
                   "cli", "DFU_UTIL_SIMULATOR_CONFIG names no prepared configuration: ") +
               name;
    return QString();
}

// A write is cancelled by a second Ctrl+C only, as in the window: a terminal closed (SIGHUP)
// or a SIGTERM after the first lets it end whole.
void on_interrupt(StopState *stop, ProgressLine *line, int signal_number)
{
    const int requests = ++stop->requests;
    const int ctrl_c = signal_number == SIGINT ? ++stop->ctrl_c : 0;
    stop->tell();
    const bool writing = stop->writes.load() > 0 || DFU::write_in_progress();
    if (!writing) {
        DFU::cancel_runs();
        return;
    }
    if (ctrl_c < 2) {
        if (requests != 1)
            return;
        line->print(stderr,
                    QCoreApplication::translate(
                        "cli", "kelvora-updater-cli: a write is in progress and is not cut "
                               "short; waiting for it to end. Press Ctrl+C again to cancel it (the "
                               "unit must then be written again).\n"));
        return;
    }
    qCWarning(Log::cli) << "Cancelling the write in progress: the unit stays in its bootloader and "
                           "must be written again";
    DFU::cancel_all_runs();
}

// Nobody reads the results any more: watch ends as after a first interrupt (a write in
// progress ends whole, no new one starts). The other commands carry on without output.
void on_output_closed(StopState *stop)
{
    if (stop->output_closed.exchange(true))
        return;
    stop->tell();
    qCWarning(Log::cli) << "Standard output has been closed: no further unit is started";
    if (!(stop->writes.load() > 0 || DFU::write_in_progress()))
        DFU::cancel_runs();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelvora-updater-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPDATER_VERSION));
    // Before the first text: the help and every message follow the locale.
    i18n::install_translations();

    const ParsedCommandLine parsed = parse_command_line(QCoreApplication::arguments());
    switch (parsed.kind) {
    case ParsedCommandLine::help:
    case ParsedCommandLine::version:
        write_out(stdout, parsed.text);
        return done;
    case ParsedCommandLine::error:
        write_out(stderr, parsed.text);
        return usage;
    case ParsedCommandLine::run:
        break;
    }

    // Anyone on this machine can read a command line; the setting or PGPASSFILE keep it private.
    if (History::has_password(parsed.options.history_url))
        write_out(stderr, QCoreApplication::translate(
                              "cli", "kelvora-updater-cli: warning: the password in --history "
                                     "can be read by other users of this machine in the "
                                     "process list; put it in PGPASSFILE or in the setting "
                                     "history/url instead\n"));

    // The history needs no unit and no USB helper.
    if (parsed.options.command == Command::history) {
        install_log_handler(nullptr, parsed.options.quiet, parsed.options.verbose);
        return run_history(parsed.options);
    }

    if (!parsed.options.log_dir.isEmpty()) {
        if (const QString why = log_dir_problem(parsed.options.log_dir); !why.isEmpty()) {
            write_out(stderr, QStringLiteral("kelvora-updater-cli: ") + why + '\n');
            return usage;
        }
    }

    Context context;
    context.options = parsed.options;
    const Options &options = context.options;
    ProgressLine progress(isatty(STDERR_FILENO) && !options.json && !options.quiet);
    install_log_handler(&progress, options.quiet, options.verbose);
    StopState stop;
    context.stop = &stop;
    if (options.command == Command::watch)
        progress.on_output_closed = [&stop] { on_output_closed(&stop); };
    context.progress = &progress;
    unix_signals::catch_termination_signals(
        &app, [&](int signal_number) { on_interrupt(&stop, &progress, signal_number); });

    simulator::use = options.simulator;
    // A copy of the default runner shares its cancel state, which the interrupts use.
    DFU::Runner runner = DFU::default_runner();
    context.runner = &runner;
    QString problem = prepare_helper(&runner, options.simulator);
    if (problem.isEmpty() && options.simulator) {
        problem = load_simulator_config(runner);
        if (!problem.isEmpty()) {
            write_out(stderr, QStringLiteral("kelvora-updater-cli: ") + problem + '\n');
            return usage;
        }
    }
    if (!problem.isEmpty()) {
        Event failed;
        failed.event = QStringLiteral("result");
        const Outcome outcome = Cli::outcome(
            Result::helper_failed,
            QCoreApplication::translate("cli", "the USB helper cannot run: ") + problem);
        failed.result = outcome.result;
        failed.message = outcome.message;
        print_event(context, failed);
        return outcome.exit_code;
    }

    context.target = Upgrade::carried_target(Files::external_dir.path() + QLatin1Char('/') +
                                             Files::desired_FW_fileName_bin);
    context.work_dir = Files::external_dir.path();
    // Made before the units are served and gone after them: its last try to send what waits
    // comes once every step is recorded.
    History::Setup history_setup = History::front_end_setup(
        options.simulator ? QStringLiteral("cli-simulator") : QStringLiteral("cli"),
        options.history_url, context.target.image);
    // Looking at units records nothing, and makes no history file either.
    history_setup.records =
        !options.dry_run && options.command != Command::list && options.command != Command::info;
    History::Recorder history(history_setup);
    context.history = &history;
    ProgressPace pace;
    context.pace = &pace;

    int result = done;
    // The commands block in dfu-util runs; the event loop stays free for interrupts.
    std::thread worker([&] {
        result = run_command(context);
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    return result;
}

} // namespace Cli
