#pragma once

#include "dfu/dfu_command.h"
#include "dfu/firmware_transfer.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

// Writing only the flash sectors in which a unit differs from the image: the sector
// layout the unit lists, the plan of runs, and the runs themselves.
namespace DFU
{

// Where the image lies in flash.
constexpr quint32 flash_base = 0x08000000;

struct Sector {
    quint32 address = 0;
    quint32 size = 0;
};

// The sectors of a DfuSe memory layout as an alternate setting's name gives it
// ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"), in address order;
// empty when the name holds no layout that can be read.
std::vector<Sector> parse_memory_layout(const QString &name);

// The flash layout (alternate setting 0) of the unit `serial` in a listing; empty when
// the listing does not show it.
std::vector<Sector> flash_layout(const QString &listing, const QString &serial);

// One run of a repair: `length` bytes of the image from `offset`, written at `address`.
struct SectorRun {
    quint32 address = 0;
    int offset = 0;
    int length = 0;
    bool leave = false; // the last run: the unit leaves its bootloader afterwards
};

// The runs that make `flash` (read back from flash_base) hold `image`: one for each sector
// in which they differ, in address order, and last, with leave, the one for the sector that
// holds the image's byte `last_offset` (its information block), written even when it
// matches. Empty when the layout does not cover the whole image or `last_offset` lies
// outside it: the whole image is then written as usual.
std::vector<SectorRun> repair_plan(const QByteArray &image, const QByteArray &flash,
                                   const std::vector<Sector> &layout, int last_offset);

// Lists the bus and returns the flash layout of the unit `serial`; empty when the listing
// failed or does not show the unit.
std::vector<Sector> read_flash_layout(const Runner &runner, const QString &serial);

// Asked before each run of a repair but the first: false stops the repair there.
using RunGate = std::function<bool()>;

// Writes the runs of `plan` into the unit `serial` (never without one), each in its own
// dfu-util run from `part_file`, in order, and stops at the first that fails or that
// `before_next` stops. Returns the result of the last run made (a stop: a start failure);
// *done receives how many runs succeeded. The progress covers all runs together.
CommandResult write_sectors(const Runner &runner, const QByteArray &image,
                            const std::vector<SectorRun> &plan, const QString &part_file,
                            const QString &serial, const ProgressSink &progress, int *done,
                            const RunGate &before_next = RunGate());

} // namespace DFU
