#pragma once

#include "dfu/dfu_util_parser.h"

#include <QString>

#include <vector>

namespace DFU
{

// One unit found by a scan.
struct DeviceItem {
    QString serial; // as listed: hexadecimal digits, case kept
};

struct ScanResult {
    int status = 1;                  // 0: exactly one valid unit; 1 otherwise
    std::vector<DeviceItem> devices; // one per collected serial, listing order

    // Why the listing shows no unit that can be served, for telling the user.
    DfuUtilParser::Status listing = DfuUtilParser::no_dfu_device;
    int exit_code = 0;     // of the listing run
    bool hung = false;     // the listing run was cut off at its hang limit
    QString access_denied; // dfu-util's "Cannot open DFU device" line, empty when absent
};

// Runs the listing command once and classifies its output.
ScanResult make_scan();

// Classifies a listing without running anything.
ScanResult scan_for_devices(QString listing);

// Whether the listing shows the bootloader with its strings unread ("UNKNOWN"):
// dfu-util could open the unit but not read its strings.
bool lists_unopenable_unit(const QString &listing);

// Warns about an unopenable unit in `listing`, but only once for a listing that
// stays the same from one poll to the next.
void warn_if_unit_cannot_be_opened(const QString &listing);

// dfu-util's line saying it may not open a bootloader (on Linux nearly always for
// lack of access to the USB device); empty when the listing's standard error has none.
QString access_denied_line(const QString &error_output);

// Warns when dfu-util starts or stops saying it cannot open a unit, once per change.
void warn_if_access_denied(const QString &line);

} // namespace DFU
