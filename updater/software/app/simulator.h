#pragma once

#include "dfu/dfu_command.h"

#include <QString>

namespace simulator
{

// Whether units are virtual: dfu-util runs against the virtual bootloader through the
// simulator script. Set only from the command line.
extern bool use;

// Options of the simulated dfu-util; a bit set.
enum Setup : int {
    normal = 0,
    fast_progress = 1, // every simulated command also gets "--fast-progress"
};

// Test seam: the simulator directory to use instead of the one found beside the program.
extern QString directory;

// The simulator directory for a program in `exe_dir`: the installed one,
// <exe_dir>/../lib/kelvora-updater/simulator, when it exists, else <exe_dir>/simulator
// (the build tree).
QString find_directory(const QString &exe_dir);

// Why the simulator in `dir` must not be run (empty when it may): its script, the
// programs the script starts and the folders holding them must belong to root or to
// this user, and no one else may write to them.
QString untrusted_reason(const QString &dir);

// Points every entry of the runner's command table at the simulator script. Call once,
// before the runner's first run. A script refused by untrusted_reason is never run: every
// command then fails to start, so the simulator finds no unit.
void point_at_simulator(DFU::Runner *runner, Setup setup);

// Path of `name` in the simulator directory.
QString dfu_util_path(QString name);

// Has the script load the prepared configuration `config`; 0 on success, otherwise the
// script's exit code.
int sim_setup_prepared_config(const DFU::Runner &runner, QString config);

} // namespace simulator
