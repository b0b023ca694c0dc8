#include "dfu/dfu_command.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QProcess>

#include <atomic>

namespace DFU
{

QString Command::path;

int first_wait_ms = default_first_wait_ms;

std::map<CmdID, Command> commands = {
    {version, {QStringLiteral("dfu-util"), {"-V"}}},
    {list, {QStringLiteral("dfu-util"), {"-d", "0483", "-l"}}},
    {upload_OTP,
     {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U"}}},
    {upload_FW_info,
     {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U"}}},
    {upload_FW, {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "0"}}},
    {download_FW,
     {QStringLiteral("dfu-util"), {"-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D"}}},
    {setup_prepared_config, {QStringLiteral("dfu-util"), {}}},
};

Command::operator QString() const
{
    return program + "(" + arguments.join(",") + ")";
}

namespace
{

std::atomic<bool> cancelled{false};

// How often a run in progress looks whether it has been cancelled.
constexpr int cancel_check_ms = 50;

QString decode_output(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

} // namespace

CommandResult run_command(CmdID id, const QStringList &extra)
{
    return run_command(id, extra, OutputSink());
}

bool write_in_progress()
{
    return false;
}

void cancel_all_runs()
{
    cancelled = true;
}

CommandResult run_command(CmdID id, const QStringList &extra, const OutputSink &sink)
{
    (void)sink;
    const Command &command = commands[id];
    const QString program =
        Command::path.isEmpty() ? command.program : Command::path + "/" + command.program;
    const QStringList arguments = command.arguments + extra;

    // The listing runs on every poll; logging it would drown everything else.
    if (id != list)
        qInfo() << "Start " << program << arguments;

    CommandResult result;
    if (cancelled) {
        qWarning() << "Not starting" << program << arguments << ": dfu-util runs are cancelled";
        result.exit_code = start_failed_exit_code;
        return result;
    }

    QProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);

    if (!process.waitForStarted(-1)) {
        qWarning() << "Could not start" << program << ":" << process.errorString();
        result.exit_code = start_failed_exit_code;
    } else {
        // Output is kept as bytes until the end, so that a character split
        // across the two reads is decoded whole.
        QByteArray early; // read when the first wait ran out
        QElapsedTimer clock;
        clock.start();
        bool late = false;
        // Waits in short slices so that a cancel is seen; without one the wait has no limit.
        while (process.state() != QProcess::NotRunning &&
               !process.waitForFinished(cancel_check_ms)) {
            if (cancelled) {
                qWarning() << "Killing" << program << arguments << ": dfu-util runs are cancelled";
                process.kill();
                process.waitForFinished(-1);
                break;
            }
            if (!late && first_wait_ms >= 0 && clock.elapsed() >= first_wait_ms) {
                late = true;
                early = process.readAllStandardOutput();
                qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                        << process.exitStatus() << "and output:" << decode_output(early);
                qInfo() << "will wait again, forever";
            }
        }
        const QByteArray rest = process.readAllStandardOutput();
        // A NUL in the early part ends only that part; what came later is kept.
        result.output = early.contains('\0') ? decode_output(early) + decode_output(rest)
                                             : decode_output(early + rest);
        result.exit_code =
            process.exitStatus() == QProcess::CrashExit ? crash_exit_code : process.exitCode();
    }

    if (result.exit_code != 0)
        qInfo() << "Exit with" << result.exit_code << "from" << program << arguments
                << "returned:" << result.output;
    return result;
}

void cancel_runs()
{
    cancelled = true;
}

bool runs_cancelled()
{
    return cancelled;
}

} // namespace DFU
