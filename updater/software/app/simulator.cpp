#include "app/simulator.h"

#include "dfu/dfu_command.h"

#include <QDebug>
#include <QStringList>

#include <utility>

namespace simulator
{

bool use = false;

namespace
{

const QString &simulator_dir()
{
    static const QString dir = QStringLiteral(UPDATER_SIMULATOR_DIR);
    return dir;
}

// What the script is told each command is. Both reads of the flash are "upload_FW";
// their dfu-util arguments tell them apart.
const std::pair<DFU::CmdID, const char *> simulated_names[] = {
    {DFU::list, "list"},
    {DFU::version, "version"},
    {DFU::upload_OTP, "upload_OTP"},
    {DFU::upload_FW_info, "upload_FW"},
    {DFU::upload_FW, "upload_FW"},
    {DFU::download_FW, "download_FW"},
    {DFU::setup_prepared_config, "setup_prepared_config"},
};

} // namespace

void setup_for_simulated_dfu_util(Setup setup)
{
    const QString script = dfu_util_path(QStringLiteral("dfu-util_simulator.sh"));
    for (const auto &[id, name] : simulated_names) {
        DFU::Command &command = DFU::commands[id];
        QStringList arguments{QStringLiteral("--dfu-util-command"), QString::fromLatin1(name)};
        if (setup & fast_progress)
            arguments << QStringLiteral("--fast-progress");
        command.program = script;
        command.arguments = arguments + command.arguments;
    }
}

QString dfu_util_path(QString name)
{
    return simulator_dir() + "/" + name;
}

int sim_setup_prepared_config(QString config)
{
    const DFU::CommandResult result = DFU::run_command(DFU::setup_prepared_config, {config});
    if (result.exit_code != 0) {
        qInfo() << "Failed to setup simulation config " << config << "with code"
                << result.exit_code;
        return result.exit_code;
    }
    return 0;
}

} // namespace simulator
