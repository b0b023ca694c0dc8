#pragma once

#include "cli/output.h"
#include "cli/results.h"
#include "control/unit_session.h"
#include "dfu/device_info.h"
#include "dfu/device_scan.h"

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// What the front end does with one unit: it drives the unit's upgrade session and turns each
// step's outcome into events, a result word and an exit code. Everything here blocks for the
// dfu-util runs and runs in a thread of its own.
namespace Cli
{

// How a command (or one unit of watch) ended.
struct Outcome {
    int exit_code = 0;
    QString result;  // the stable word of the final event
    QString message; // for a person
    // watch: written; the unit is verified when it is listed again.
    bool awaiting_return = false;
    // write_failed: the bytes dfu-util reported sent, -1 for none.
    qint64 bytes = -1;
};

// The outcome that `result` names, with its exit code.
Outcome outcome(Result result, const QString &message);

// Interrupts and writes, shared by every thread of one run.
struct StopState {
    std::atomic<int> requests{0}; // interrupts received: SIGINT, SIGTERM, SIGHUP
    std::atomic<int> ctrl_c{0};   // of them SIGINT: only a second one cancels a write
    std::atomic<int> writes{0};   // writes in progress
    // Standard output has lost its reader: watch ends as after a first interrupt, while
    // an interrupt still counts as the first.
    std::atomic<bool> output_closed{false};
    bool stopping() const { return requests.load() > 0 || output_closed.load(); }

    // Waits `ms`, or less once a stop is asked for and told; false when stopping. Sleeps
    // through the whole pause: a waiting front end costs no more than its dfu-util runs.
    bool pause(int ms) const;
    // Wakes every pause; after requests or output_closed has changed.
    void tell() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable told_;
};

struct Job {
    Upgrade::Session session; // the unit, its own files and the carried target
    QString dir;              // the unit's own folder, holding session.files
    bool force_write = false;
    bool dry_run = false; // judge and say what would be done; nothing written or read back
    // How long to wait for the unit to come back after its write; negative: do not wait,
    // the caller verifies it when it returns (watch).
    int return_timeout_ms = 300000;
    // How long to wait for a write that an ended program left running on the unit;
    // negative: until it has ended.
    int earlier_write_timeout_ms = -1;
    StopState *stop = nullptr;
    // The unit's lock when the caller has taken it already: handed on, never let go and
    // taken again.
    std::shared_ptr<DFU::UnitLock> lock;
    // Asked before a write; false leaves the unit alone.
    std::function<bool(const DFU::DeviceInfo &info)> confirm;
    std::function<void(const Event &event)> report;
    ProgressLine *progress = nullptr;
    bool progress_events = false; // "progress" events through report (--json)
    // When the unit's last "progress" event went out, for all its steps.
    std::shared_ptr<QElapsedTimer> progress_sent = std::make_shared<QElapsedTimer>();
};

// The "unit" event for what was read from a unit.
Event unit_event(const DFU::DeviceInfo &info);

// Judges the unit and does what the verdict asks: a unit of the carried revision is
// verified, and written only when its flash differs (or with force_write); a unit that needs
// the upgrade is written, awaited and verified.
Outcome upgrade_unit(const Job &job);

// Judges the unit and verifies it by a full read-back, never writing.
Outcome verify_unit_only(const Job &job);

// Takes the unit for this program into *lock (job.lock when the caller holds it already):
// waits while a write left by an ended program
// still runs on it (up to earlier_write_timeout_ms), then for the unit's return. False with
// *not_now set when another program handles it, the wait ran out or an interrupt came.
// No dfu-util run addresses the unit meanwhile.
bool claim_unit(const Job &job, std::shared_ptr<DFU::UnitLock> *lock, Outcome *not_now);

// A unit that returned after its write: read and verified, never written.
Outcome verify_returned_unit(const Job &job);

// The outcome of waiting for the single unit that info, upgrade and verify need.
struct Found {
    QString serial; // empty when `outcome` says why there is none
    Outcome outcome;
};
// With `serial`, only that unit counts: other units on the bus are left alone.
Found wait_for_single_unit(const DFU::Runner &runner, int timeout_ms, const StopState *stop,
                           const QString &serial = QString());

// The listing as it reads when only the unit `serial` counts (all of it when empty): the
// other units are as if they were not there.
DFU::BusVerdict narrowed(const DFU::BusVerdict &verdict, const QString &serial);

// The outcome for a bus that shows no unit to serve; exit code 0 for one unit or none.
Outcome bus_outcome(const DFU::BusVerdict &verdict);

// The outcome for an interrupt.
Outcome interrupted_outcome(const QString &message);

// Why dfu-util may not open a unit, and what to do about it.
QString no_access_message(const QString &dfu_util_words);

// What is said of a unit whose records cannot be read, and why.
QString unreadable_message(const QString &why);
// What a read of the unit's records that failed comes to: unreadable, or read-protected.
Outcome read_failure(const Upgrade::Step &step);

// What is said after a write: the same words as the window's.
QString written_message();

// What is said when a listing of the bus hangs, and why.
QString not_answering_message(const QString &why);

// What is said of a write that did not complete, with dfu-util's reason and how far it got.
QString write_failed_message(const Upgrade::Step &step);

} // namespace Cli
