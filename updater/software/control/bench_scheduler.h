#pragma once

#include "control/unit_session.h"
#include "dfu/device_scan.h"

#include <QString>

#include <functional>
#include <map>
#include <set>
#include <vector>

// A bench that upgrades every unit connected to it (the front end's watch): which units are
// served after a listing, how many at once, which wait to be reconnected after their write,
// which another program holds, and how each unit ended. Nothing here lists the bus, takes a
// lock or runs a session: the caller does, and tells.
namespace Upgrade
{

// How often the bench looks at the bus: the window's pace, which a person at the bench does
// not notice; each look is a dfu-util run.
constexpr int bench_pace_ms = 500;

// How a unit's turn ended, as the summary counts it.
enum class Standing {
    done,    // upgraded and verified, or verified
    refused, // not a unit this program may write
    failed,
    waiting, // written, not verified: waiting to be reconnected
};

// What a unit's session came to.
struct SessionEnd {
    Standing standing = Standing::failed;
    int exit_code = 0;             // the caller's, carried to the summary's exit code
    bool read_back_failed = false; // the read-back could not be made
    bool awaiting_return = false;  // written: verified when it is listed again
    bool taken_meanwhile = false;  // another program took it first: tried when next listed
};

struct Bench {
    // 0: one unit on the bus at a time, none served while several are listed; else up to
    // this many sessions at once.
    int parallel = 0;

    std::set<QString> running;
    std::set<QString> served;  // turn over and still listed: not served again until unplugged
    std::set<QString> written; // written, verified when listed again
    std::set<QString> busy;    // found held by another program, told once
    std::map<QString, int> failed_reads_in_a_row;
    // Each unit once, by its serial, with its latest end and when it came: a unit that
    // failed and was then served again counts by how it ended.
    std::map<QString, std::pair<int, SessionEnd>> ends;
    int ends_told = 0;
    bool told_several = false;
    QString told_no_access;
};

// A unit to take for a session now.
struct BenchStart {
    QString serial;
    bool returned = false; // written before: verified, never written again
    int patience_ms = 0;   // how long to wait for its lock
};

// What to say and do after one listing.
struct BenchTurn {
    std::vector<QString> refused; // DFU devices that are not the units' bootloader, once each
    std::vector<BenchStart> started;
    // Held by another program or by a write an ended one left, each the first time found.
    std::vector<std::pair<QString, Access>> busy;
    bool several_units = false; // served one at a time and several are listed: first time
    QString no_access;          // dfu-util's words when this user may not open a unit: when new
};

// Serves what `bus` lists. `take` asks for a unit's lock and, when it is free, starts the
// unit's session with it; what it gives is what it found.
BenchTurn serve(Bench *bench, const DFU::BusVerdict &bus,
                const std::function<Access(const BenchStart &start)> &take);

// What is said of a session that has ended.
struct EndTold {
    bool result = false;        // its turn is over: say how it ended
    int failed_reads = 0;       // read-backs that could not be made in a row, this one included
    bool may_be_faulty = false; // that many in a row: say so
};

// A session of `serial`, or a refusal of a turn's `refused`, has ended.
EndTold session_ended(Bench *bench, const QString &serial, const SessionEnd &end);

struct BenchSummary {
    int done = 0;
    int refused = 0;
    int failed = 0;
    int waiting = 0;
    int exit_code = 0; // of the unit whose end came last among those not done; 0 for none
};

BenchSummary summary(const Bench &bench);

} // namespace Upgrade
