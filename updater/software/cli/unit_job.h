#pragma once

#include "cli/output.h"
#include "cli/unit_link.h"
#include "device/product.h"
#include "dfu/device_info.h"

#include <QString>

#include <atomic>
#include <functional>

// What the front end does with one unit, from its judgement to the verified write.
// Everything here blocks for the dfu-util runs and runs in a thread of its own.
namespace Cli
{

// The firmware the program carries.
struct Target {
    Device::Type type = Device::invalid;
    QString revision;
    QString name;  // the carried firmware's product name
    QString image; // the raw image in the working directory
};

// How a command (or one unit of watch) ended.
struct Outcome {
    int exit_code = 0;
    QString result;  // the stable word of the final event
    QString message; // for a person
};

// Interrupts and writes, shared by every thread of one run.
struct StopState {
    std::atomic<int> requests{0}; // interrupts received
    std::atomic<int> writes{0};   // writes in progress
    // Standard output has lost its reader: watch ends as after a first interrupt, while
    // an interrupt still counts as the first.
    std::atomic<bool> output_closed{false};
    bool stopping() const { return requests.load() > 0 || output_closed.load(); }
};

struct Job {
    QString serial;
    QString dir; // the unit's own folder for the files dfu-util writes
    Target target;
    bool force_write = false;
    int timeout_ms = 10000;
    StopState *stop = nullptr;
    // Asked before a write; false leaves the unit alone.
    std::function<bool(const DFU::DeviceInfo &info)> confirm;
    std::function<void(const Event &event)> report;
    ProgressLine *progress = nullptr;
};

// The "unit" event for what was read from a unit.
Event unit_event(const DFU::DeviceInfo &info, const Target &target);

// Judges the unit; writes, waits for its return and verifies when it needs the
// upgrade; only verifies when it runs the carried revision (unless force_write).
Outcome upgrade_unit(const Job &job);

// Judges the unit and verifies it by a full read-back, never writing.
Outcome verify_unit_only(const Job &job);

// Sleeps for `ms` unless an interrupt comes first; false when one did.
bool pause_unless_stopped(int ms, const StopState *stop);

// The outcome of waiting for the single unit that info, upgrade and verify need.
struct Found {
    QString serial; // empty when `outcome` says why there is none
    Outcome outcome;
};
Found wait_for_single_unit(int timeout_ms, const StopState *stop);

// The outcome for an interrupt.
Outcome interrupted_outcome(const QString &message);

// Why dfu-util may not open a unit, and what to do about it.
QString no_access_message(const QString &dfu_util_words);

} // namespace Cli
