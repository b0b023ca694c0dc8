#include "dfu/dfu_util.h"

#include "app/files.h"
#include "app/support_misc.h"
#include "dfu/dfu_command.h"

#include <QDebug>

namespace DFU
{
namespace dfu_util
{

const QString expected_output_of_execution_test =
    QStringLiteral("dfu-util 0.9\n"
                   "\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                   "\n");

QString basename()
{
    return Files::dfu_util_executable_fileName;
}

QString full_path()
{
    return QString("%1/%2").arg(Files::external_dir.path(), Files::dfu_util_executable_fileName);
}

bool execution_test()
{
    const CommandResult result = run_command(CmdID::version, {});
    QString output = result.output;
    if (support_misc::compiled_for_platform(support_misc::windows))
        output = support_misc::remove_carriage_returns(output, QChar('\r'));
    const bool matches = output == expected_output_of_execution_test;
    const bool ok = result.exit_code == 0;

    auto record = qInfo();
    record << "Result of execution test: status was" << (ok ? "ok" : "bad") << "and output:";
    if (matches)
        record << "as expected";
    else
        record << output;
    return ok && matches;
}

QString helper_problem()
{
    return QString();
}

} // namespace dfu_util
} // namespace DFU
