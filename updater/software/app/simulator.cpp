/*
 * Redirects the runner's commands to a script that plays dfu-util. point_at_simulator finds the
 * directory, checks the ownership and permissions of what would be run, and rewrites the command
 * table; sim_setup_prepared_config then sends one of those rewritten commands through the runner,
 * so it has to come after.
 */
#include "app/simulator.h"

#include "app/log.h"
#include "dfu/dfu_command.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <unistd.h>
#include <utility>

namespace simulator
{

bool use = false;
QString directory;

namespace
{

const QString script_name = QStringLiteral("dfu-util_simulator.sh");

// Found once: the program does not move while it runs.
const QString &simulator_dir()
{
    // Only the search result is kept; the override is read at each call and so works even when set
    // after the first one.
    static const QString found = find_directory(QCoreApplication::applicationDirPath());
    return directory.isEmpty() ? found : directory;
}

// What the script is told each command is. Both reads of the flash are "upload_FW", both
// writes "download_FW"; their dfu-util arguments tell them apart.
const std::pair<DFU::CmdID, const char *> simulated_names[] = {
    {DFU::list, "list"},
    {DFU::version, "version"},
    {DFU::upload_OTP, "upload_OTP"},
    {DFU::upload_FW_info, "upload_FW"},
    {DFU::upload_FW, "upload_FW"},
    {DFU::download_FW, "download_FW"},
    {DFU::download_sector, "download_FW"},
    {DFU::setup_prepared_config, "setup_prepared_config"},
    {DFU::upload_option_bytes, "upload_FW"},
};

// Gives the first reason found against one file or folder, or an empty string when there is none.
// A missing path counts as a reason too.
QString untrusted_file(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 is missing").arg(path);
    const uint owner = info.ownerId();
    if (owner != 0 && owner != uint(getuid()))
        return QStringLiteral("%1 belongs to another user (%2)").arg(path, info.owner());
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther))
        return QStringLiteral("others may write to %1").arg(path);
    return QString();
}

} // namespace

QString find_directory(const QString &exe_dir)
{
    // For a program in /usr/bin this gives /usr/lib/kelvora-updater/simulator.
    const QString installed = QDir::cleanPath(exe_dir + "/../lib/kelvora-updater/simulator");
    if (QFileInfo(installed).isDir())
        return installed;
    return QDir::cleanPath(exe_dir + "/simulator");
}

QString untrusted_reason(const QString &dir)
{
    // The script runs the tool, which runs dfu-util with the stand-in library.
    for (const QString &name : {QString(), QStringLiteral("/") + script_name,
                                QStringLiteral("/vdfu"), QStringLiteral("/dfu-util"),
                                QStringLiteral("/lib"), QStringLiteral("/lib/libusb-1.0.so.0")}) {
        // The empty first name makes this check the directory itself before its contents.
        const QString reason = untrusted_file(dir + name);
        if (!reason.isEmpty())
            return reason;
    }
    return QString();
}

void point_at_simulator(DFU::Runner *runner, Setup setup)
{
    QString script = dfu_util_path(script_name);
    const QString reason = untrusted_reason(simulator_dir());
    if (!reason.isEmpty()) {
        qCWarning(Log::app) << "Not using the simulator in" << simulator_dir() << ":" << reason;
        // The table is still rewritten below, with an empty program, so that no command is left
        // pointing at a real dfu-util.
        script.clear();
    }
    for (const auto &[id, name] : simulated_names) {
        DFU::Command &command = runner->commands[id];
        QStringList arguments{QStringLiteral("--dfu-util-command"), QString::fromLatin1(name)};
        if (setup & fast_progress)
            arguments << QStringLiteral("--fast-progress");
        command.program = script;
        // The script's options go in front of the arguments already there. With fast progress,
        // upload_FW becomes "--dfu-util-command upload_FW --fast-progress" followed by its own
        // arguments; a second call would put the options in front again.
        command.arguments = arguments + command.arguments;
    }
}

QString dfu_util_path(QString name)
{
    return simulator_dir() + "/" + name;
}

int sim_setup_prepared_config(const DFU::Runner &runner, QString config)
{
    // The configuration name travels as the command's one extra argument.
    const DFU::CommandResult result =
        runner.run({DFU::setup_prepared_config, QString(), {config}, DFU::OutputSink()});
    if (result.exit_code != 0) {
        qCInfo(Log::app) << "Failed to setup simulation config " << config << "with code"
                         << result.exit_code;
        return result.exit_code;
    }
    return 0;
}

} // namespace simulator
