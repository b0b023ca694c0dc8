#pragma once

#include "dfu/device_info.h"
#include "dfu/dfu_command.h"
#include "dfu/dfu_progress.h"
#include "dfu/firmware_transfer.h"

#include <QString>

#include <functional>
#include <vector>

// The front end's few calls into the device link, each addressed to one unit by its
// serial, so that units served side by side never reach each other.
namespace Cli
{

// What one listing shows.
struct Listing {
    bool ran = true;              // the listing command ran and exited with 0
    std::vector<QString> serials; // bootloader units, each once, in listing order
    bool one_unit = false;        // exactly one unit, and it is the units' bootloader
    QString access_denied;        // dfu-util's words when it may not open a unit
    QString failure;              // why the listing did not run, when !ran
};

Listing look_for_units();

using ProgressSink = DFU::ProgressSink;

// Reads the unit's product record and firmware block; `dir` is the unit's own folder.
DFU::CommandResult read_unit(const QString &serial, const QString &dir, DFU::DeviceInfo *info);

// Whether the unit `serial` still holds the product record the decision to write was
// made on; false when it is gone or answers with another record.
bool same_unit_still_there(const QString &serial, const DFU::DeviceInfo &decided_on,
                           const QString &dir);

// Writes `image` into the unit and lets it leave DFU mode.
DFU::CommandResult write_unit(const QString &serial, const QString &image,
                              const ProgressSink &progress);

struct Check {
    bool matches = false;
    bool read_failed = false;
    QString reason; // why the read-back failed
};

// Reads back as many bytes as `image` holds into the unit's folder and compares them.
Check verify_unit(const QString &serial, const QString &image, const QString &dir,
                  const ProgressSink &progress);

} // namespace Cli
