#include "control/time_left.h"

#include "device/flash_timing.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Upgrade
{

namespace
{

namespace timing = Device::flash_timing;

// The bootloader's own pace: dfu-util 0.9 sleeps the poll time-outs of the set-address and
// of the block for each 2048-byte chunk it writes, and the bus takes a few milliseconds.
constexpr double write_ms_per_byte =
    (timing::set_address_poll_ms + timing::program_poll_ms + 4.0) / 2048;
// Reading back waits for nothing but the bus.
constexpr double read_ms_per_byte = 3.0 / 2048;
// A dfu-util run's start up to its first chunk: the device opened, its state settled.
constexpr double run_start_ms = 300;
// The leave: the address set once more, the request sent and its status asked.
constexpr double leave_ms = 300;

double expected_ms(const TimeLeft &estimate, qint64 done)
{
    double ms = double(std::min(done, estimate.bytes)) * estimate.ms_per_byte;
    for (const TimeLeft::Cost &cost : estimate.costs)
        if (done >= cost.at)
            ms += cost.ms;
    return ms;
}

double total_ms(const TimeLeft &estimate)
{
    return expected_ms(estimate, estimate.bytes) + estimate.final_ms;
}

} // namespace

TimeLeft write_time(qint64 image_size)
{
    TimeLeft estimate;
    estimate.bytes = image_size;
    estimate.ms_per_byte = write_ms_per_byte;
    estimate.costs.push_back({0, run_start_ms});
    estimate.final_ms = leave_ms;
    return estimate;
}

TimeLeft repair_time(const std::vector<DFU::SectorRun> &plan)
{
    TimeLeft estimate;
    estimate.ms_per_byte = write_ms_per_byte;
    for (const DFU::SectorRun &run : plan) {
        estimate.costs.push_back({estimate.bytes, run_start_ms});
        // The sector is erased when its first chunk is written, after the run's first report.
        estimate.costs.push_back(
            {estimate.bytes + 1, double(timing::erase_ms(std::uint32_t(run.length)))});
        estimate.bytes += run.length;
        if (run.leave)
            estimate.final_ms = leave_ms;
    }
    return estimate;
}

TimeLeft read_back_time(qint64 image_size)
{
    TimeLeft estimate;
    estimate.bytes = image_size;
    estimate.ms_per_byte = read_ms_per_byte;
    estimate.costs.push_back({0, run_start_ms});
    return estimate;
}

int seconds_left(TimeLeft *estimate, qint64 done, qint64 now_ms)
{
    const double expected = expected_ms(*estimate, done);
    if (estimate->first_ms < 0) {
        estimate->first_ms = now_ms;
        estimate->first_expected_ms = expected;
    }
    const double left_ms = total_ms(*estimate) - expected;
    if (done >= estimate->bytes && estimate->final_ms <= 0)
        return 0;
    const qint64 elapsed = now_ms - estimate->first_ms;
    const double expected_since = expected - estimate->first_expected_ms;
    // Below a second, or before anything was done, the pace says more about the start.
    if (elapsed < 1000 || expected_since <= 0 || left_ms <= 0)
        return -1;
    return int(std::ceil(left_ms * double(elapsed) / expected_since / 1000.0));
}

DFU::ProgressSink with_time_left(const DFU::ProgressSink &progress, const TimeLeft &estimate)
{
    if (!progress)
        return progress;
    struct State {
        TimeLeft estimate;
        QElapsedTimer clock;
    };
    auto state = std::make_shared<State>();
    state->estimate = estimate;
    state->clock.start();
    return [progress, state](const DFU::Progress &report) {
        DFU::Progress shown = report;
        if (report.valid()) {
            const qint64 done =
                report.bytes >= 0 ? report.bytes : state->estimate.bytes * report.percent / 100;
            shown.seconds_left = seconds_left(&state->estimate, done, state->clock.elapsed());
        }
        progress(shown);
    };
}

} // namespace Upgrade
