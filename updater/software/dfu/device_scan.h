#pragma once

#include <QString>

#include <vector>

namespace DFU {

// One unit found by a scan.
struct DeviceItem {
    QString serial;  // as listed: hexadecimal digits, case kept
};

struct ScanResult {
    int status = 1;                   // 0: exactly one valid unit; 1 otherwise
    std::vector<DeviceItem> devices;  // one per collected serial, listing order
};

// Runs the listing command once and classifies its output.
ScanResult make_scan();

// Classifies a listing without running anything.
ScanResult scan_for_devices(QString listing);

} // namespace DFU
