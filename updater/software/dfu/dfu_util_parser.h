#pragma once

#include <QString>

#include <vector>

// Classifies the output of `dfu-util -l`: which STM32 ROM bootloaders are
// attached, by serial number, and whether exactly one usable one is.
class DfuUtilParser
{
  public:
    enum Status : int {
        no_dfu_device = 0,
        one_dfu_device = 1,
        invalid_dfu_device = 2,
        multiple_dfu_devices = 3,
    };

    // A bootloader line: DFU mode, vendor 0483, product df11, release 2200.
    static const QString prefix_RE;
    // Capture group 1 is the serial number.
    static const QString extract_serial_RE;

    explicit DfuUtilParser(const QString &listing);

    QString status_as_string() const;

    Status status = no_dfu_device;
    std::vector<QString> serials; // listing order, consecutive repeats folded
    std::vector<int> alternates;  // lines listed for each of serials (the bootloader lists 4)
    int device_count = 0;         // 0 when the parse stopped early
};
