#pragma once

#include "control/upgrade_rules.h"
#include "device/product.h"
#include "dfu/device_info.h"
#include "dfu/firmware_transfer.h"
#include "dfu/sector_repair.h"
#include "dfu/unit_guard.h"
#include "history/record.h"

#include <QString>

#include <functional>
#include <vector>

// One upgrade of one unit, step by step, for every front end alike: read the records,
// judge them, may this build write the unit, re-check the record, write, wait for the unit
// to return, verify. Each step gives its outcome as a value with its reason; the front end
// decides only what to show and whether to go on. Every step blocks for its dfu-util runs
// and addresses only the session's unit.
namespace History
{
class Recorder;
}

namespace Upgrade
{

// The firmware every unit is held against: the image the program carries.
struct Target {
    Device::Type type = Device::invalid;
    QString revision;
    QString name;  // the product's name as the product table gives it ("R6 or R6X")
    QString image; // the raw image
};

// The carried image's target, from its information block.
Target carried_target(const QString &image);

// Where a session keeps what dfu-util writes for its unit; an empty name is the
// working directory's usual file.
struct UnitFiles {
    QString otp;
    QString fw_info;
    QString read_back;
};

// The files of one unit in its own folder `dir`, so that units served side by side share
// nothing.
UnitFiles files_in(const QString &dir);

enum class Outcome {
    ok,
    unreadable,     // the unit's records cannot be read
    read_protected, // the unit's flash is read-protected: it cannot be upgraded here
    refused,        // this unit must not be written
    unit_changed,   // the unit is gone or holds another record than the one judged
    write_failed,   // the write did not complete: the unit stays in its bootloader
    not_returned,   // written, but the unit did not come back in time
    differs,        // the read-back differs from the image
    check_failed,   // the read-back itself failed
    stopped,        // the caller asked to stop
};

struct Step {
    Outcome outcome = Outcome::ok;
    QString reason;           // for a person (dfu-util's words where it failed); empty when ok
    bool hung = false;        // a dfu-util run was cut off at its hang limit
    bool status_lost = false; // written, but dfu-util lost the unit's last answer
    QString output;           // dfu-util's output of the failed run, for the log
    // A write: the bytes dfu-util reported sent (-1: none reported) of the bytes it had to
    // send, over all runs of a repair.
    qint64 sent = -1;
    qint64 size = -1;
    bool ok() const { return outcome == Outcome::ok; }
};

// How a write run ended, told by what dfu-util printed.
enum class WriteEnding {
    written,     // dfu-util says so
    status_lost, // it sent all `size` bytes, said so, and then lost the unit's answer to the
                 // final status request of the leave: only the read-back can tell
    incomplete,  // anything else: the unit holds no complete firmware
};

// `leave`: the run ends with the unit leaving its bootloader.
WriteEnding write_ending(const DFU::CommandResult &run, qint64 size, bool leave);

// "dfu-util reported 251904 of 627548 bytes sent": how far a write that did not complete
// got.
QString how_far_text(const Step &step);

struct Session {
    // What every dfu-util run of the session goes through.
    const DFU::Runner *runner = &DFU::default_runner();
    Target target;
    QString serial;
    UnitFiles files;
    DFU::DeviceInfo info; // what read_records found last
    // Set by a verification whose read-back (files.read_back) differs from the image: the
    // next write then writes only the sectors that differ. Cleared by every write.
    bool flash_differs = false;
    // The runs a repair cut short had not completed: the next write makes them again.
    std::vector<DFU::SectorRun> repair_left;
    History::Recorder *history = nullptr; // where each step is recorded; none: nowhere
    // False where the unit is only looked at (a listing, its information, a dry run): the
    // history is read, and nothing is recorded.
    bool record_steps = true;
    History::Record last_record; // the unit's last record before read_records; id 0: none
};

// Reads the unit's product record and firmware block into session->info; when they cannot
// be read, the reason is dfu-util's. With a history, the unit's last record is looked up
// first, then the judgement (and a refusal) is recorded.
Step read_records(Session *session);

// The verdict on the records read last.
Verdict judge(const Session &session);

// Why the unit is refused (for a verdict that leads to refuse), or ok.
Step refusal(const Session &session);

// Whether this build may write the unit at all (see write_allowed); a refusal is recorded.
Step may_write(const Session &session);

// Reads the product record again right before the write: ok only for the unit judged.
Step confirm_record(const Session &session);

// Writes the target image. After a verification that found the flash differing (a unit of
// the right product), or after a repair cut short, only the flash sectors that differ are
// written, each in its own run, the one holding the information block last (see
// DFU::repair_plan); otherwise, as for a unit of another revision, the whole image in one
// run. Also ok, with status_lost, when dfu-util sent the whole image and only the unit's
// answer to the final status request was lost (see write_ending): only the read-back after
// its return can tell, and the unit is not written again meanwhile. Every other failure is
// write_failed with how far it got; a repair cut short keeps the runs it had left.
Step write(Session *session, const DFU::ProgressSink &progress = DFU::ProgressSink());

// Waits up to `timeout_ms` for the unit to be listed again after its write; `stopped` is
// asked between listings.
Step wait_for_return(const Session &session, int timeout_ms,
                     const std::function<bool()> &stopped = std::function<bool()>());

// Reads the whole image back and compares it; a difference is kept in the session for the
// next write.
Step verify(Session *session, const DFU::ProgressSink &progress = DFU::ProgressSink());

// Sleeps `ms` unless `stopped` says so first; false when it did.
bool pause_unless_stopped(int ms, const std::function<bool()> &stopped);

// What a person does after a write to have the unit checked; the window says the same.
QString reconnect_text();

// Whether this program may handle the unit now. Until it may, no dfu-util run addresses it.
enum class Access {
    free,
    earlier_write, // a write whose program has ended still runs on it
    other_program, // another program holds the unit's lock
};

// With `lock` taken for the unit just before.
Access unit_access(const QString &serial, const DFU::UnitLock &lock);

// What the front end says of a unit it may not handle yet.
QString earlier_write_text(const QString &serial);
QString other_program_text(const QString &serial);
// ... once that earlier write has ended.
QString earlier_write_ended_text(const QString &serial);

} // namespace Upgrade
