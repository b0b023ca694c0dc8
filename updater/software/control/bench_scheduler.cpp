/*
 * Decides from one bus listing at a time which units get a session, and keeps its memory in a
 * Bench that the caller owns. A serial enters running once take finds its lock free; session_ended
 * takes it out and, by how the session ended, marks it as served, as written or as neither, which
 * settles what later listings do with it. Unplugging clears only the served mark, so a written
 * unit is still known when it returns. Nothing here locks the Bench, so calls on the same one must
 * not overlap.
 */
#include "control/bench_scheduler.h"

#include "dfu/unit_guard.h"

#include <algorithm>

namespace Upgrade
{

namespace
{

// A unit is served again after each reconnection: one whose read-back fails this often in
// a row may be faulty.
constexpr int faulty_after_failed_reads = 3;

bool listed(const DFU::BusVerdict &bus, const QString &serial)
{
    return std::any_of(bus.units.begin(), bus.units.end(),
                       [&](const DFU::DeviceItem &unit) { return unit.serial == serial; });
}

} // namespace

BenchTurn serve(Bench *bench, const DFU::BusVerdict &bus,
                const std::function<Access(const BenchStart &start)> &take)
{
    BenchTurn turn;
    const QString access = bus.bus == DFU::Bus::no_access ? bus.detail : QString();
    // A listing without a denial sets the remembered words back to empty, so the same denial is
    // told again if it returns later.
    if (access != bench->told_no_access) {
        bench->told_no_access = access;
        turn.no_access = access;
    }
    // A unit served before counts as new once it has been unplugged.
    for (auto it = bench->served.begin(); it != bench->served.end();)
        it = listed(bus, *it) ? std::next(it) : bench->served.erase(it);

    const bool one_at_a_time = bench->parallel == 0;
    if (one_at_a_time && bus.bus == DFU::Bus::several_units) {
        turn.several_units = !bench->told_several;
        bench->told_several = true;
        return turn;
    }
    bench->told_several = false;

    const size_t limit = one_at_a_time ? 1 : size_t(bench->parallel);
    for (const DFU::DeviceItem &unit : bus.units) {
        if (bench->served.count(unit.serial) || bench->running.count(unit.serial))
            continue;
        // Every mode refuses a DFU device that is not the units' bootloader.
        if (!unit.bootloader) {
            turn.refused.push_back(unit.serial);
            bench->served.insert(unit.serial);
            continue;
        }
        // Units held elsewhere use no slot: with parallel 2 and one session running, a busy unit
        // is passed over and the next free one still starts.
        if (bench->running.size() >= limit)
            break;
        // A unit found taken before is asked for without patience, so that it holds up no
        // other unit.
        BenchStart start;
        start.serial = unit.serial;
        start.returned = bench->written.count(unit.serial) > 0;
        start.patience_ms = bench->busy.count(unit.serial) ? 0 : DFU::unit_lock_patience_ms;
        const Access held = take(start);
        if (held != Access::free) {
            // The insert succeeds only the first time, so a unit that stays busy is asked for at
            // each turn that reaches it but told once.
            if (bench->busy.insert(unit.serial).second)
                turn.busy.emplace_back(unit.serial, held);
            continue;
        }
        bench->busy.erase(unit.serial);
        bench->running.insert(unit.serial);
        turn.started.push_back(start);
    }
    return turn;
}

EndTold session_ended(Bench *bench, const QString &serial, const SessionEnd &end)
{
    bench->running.erase(serial);
    EndTold told;
    if (end.awaiting_return) {
        bench->written.insert(serial);
        return told;
    }
    // The written mark stays, so a unit that was to be verified is not written on the next try.
    if (end.taken_meanwhile)
        return told; // tried again when next listed
    bench->written.erase(serial);
    // A first lookup creates the count at 0. Read-backs that fail, fail, succeed and fail count 1,
    // 2, 0, 1, so the unit is not yet called faulty.
    int &failed_reads = bench->failed_reads_in_a_row[serial];
    failed_reads = end.read_back_failed ? failed_reads + 1 : 0;
    told.result = true;
    told.failed_reads = failed_reads;
    told.may_be_faulty = failed_reads >= faulty_after_failed_reads;
    bench->ends[serial] = {++bench->ends_told, end};
    bench->served.insert(serial);
    return told;
}

BenchSummary summary(const Bench &bench)
{
    BenchSummary counted;
    int last_not_done = 0;
    for (const auto &[serial, ended] : bench.ends) {
        const SessionEnd &end = ended.second;
        switch (end.standing) {
        case Standing::done:
            ++counted.done;
            break;
        case Standing::refused:
            ++counted.refused;
            break;
        case Standing::failed:
            ++counted.failed;
            break;
        case Standing::waiting:
            ++counted.waiting;
            break;
        }
        // The map runs by serial, not by time, so the running number finds the latest end. If A
        // ended third with code 4 and B second with code 6, A sets 4 and B, with 2 against 3,
        // leaves it.
        if (end.standing != Standing::done && ended.first > last_not_done) {
            last_not_done = ended.first;
            counted.exit_code = end.exit_code;
        }
    }
    return counted;
}

} // namespace Upgrade
