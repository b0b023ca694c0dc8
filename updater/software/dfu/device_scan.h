#pragma once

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
};

// Runs the listing command once and classifies its output.
ScanResult make_scan();

// Classifies a listing without running anything.
ScanResult scan_for_devices(QString listing);

// Whether the listing shows the bootloader with its strings unread ("UNKNOWN"):
// dfu-util could not open the unit, on Linux nearly always for lack of access.
bool lists_unopenable_unit(const QString &listing);

// Warns about an unopenable unit in `listing`, but only once for a listing that
// stays the same from one poll to the next.
void warn_if_unit_cannot_be_opened(const QString &listing);

} // namespace DFU
