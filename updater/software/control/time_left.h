#pragma once

#include "dfu/firmware_transfer.h"
#include "dfu/sector_repair.h"

#include <QtGlobal>

#include <vector>

// How long the rest of a write or a read-back takes. Each part is weighted by the time the
// units' bootloader takes for it (a dfu-util run's start, a sector's erase, the bytes, the
// leave), and the weights are scaled by how long the parts done so far took. The session
// puts this one estimate on its progress reports; both front ends show it.
namespace Upgrade
{

struct TimeLeft {
    struct Cost {
        qint64 at = 0; // spent once this many bytes are done
        double ms = 0;
    };
    qint64 bytes = 0; // all the bytes of the operation
    double ms_per_byte = 0;
    std::vector<Cost> costs;
    double final_ms = 0; // after the last byte: the leave

    // The first report, from which the pace is measured.
    qint64 first_ms = -1;
    double first_expected_ms = 0;
};

// A whole image written in one run that ends with the leave.
TimeLeft write_time(qint64 image_size);
// The runs of a sector repair, each with its start and its sector's erase.
TimeLeft repair_time(const std::vector<DFU::SectorRun> &plan);
// An image read back.
TimeLeft read_back_time(qint64 image_size);

// The whole seconds left once `done` bytes are done at `now_ms`, at the pace since the first
// report (the first call is that); -1 while there is too little to go by, 0 when nothing is
// left.
int seconds_left(TimeLeft *estimate, qint64 done, qint64 now_ms);

// `progress` with the estimate's seconds_left on every report it passes on.
DFU::ProgressSink with_time_left(const DFU::ProgressSink &progress, const TimeLeft &estimate);

} // namespace Upgrade
