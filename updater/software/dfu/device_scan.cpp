#include "dfu/device_scan.h"

#include "dfu/dfu_command.h"
#include "dfu/dfu_util_parser.h"

namespace DFU {

ScanResult make_scan()
{
    const CommandResult result = run_command(list, {});
    // A failed listing counts as no unit; the runner has logged it already.
    if (result.exit_code != 0)
        return ScanResult{};
    return scan_for_devices(result.output);
}

ScanResult scan_for_devices(QString listing)
{
    const DfuUtilParser parser(listing);
    ScanResult result;
    for (const QString &serial : parser.serials)
        result.devices.push_back(DeviceItem{serial});
    if (parser.status == DfuUtilParser::one_dfu_device)
        result.status = 0;
    return result;
}

} // namespace DFU
