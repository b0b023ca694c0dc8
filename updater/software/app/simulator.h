#pragma once

#include <QString>

namespace simulator
{

// Whether a script stands in for dfu-util. Set only from the command line.
extern bool use;

// Options of the simulated dfu-util; a bit set.
enum Setup : int {
    normal = 0,
    fast_progress = 1, // every simulated command also gets "--fast-progress"
};

// Points every entry of the dfu-util command table at the simulator script. Call once,
// in the GUI thread, before any command runs.
void setup_for_simulated_dfu_util(Setup setup);

// Path of `name` in the simulator directory fixed at build time.
QString dfu_util_path(QString name);

// Has the script load the prepared configuration `config`; 0 on success, otherwise the
// script's exit code.
int sim_setup_prepared_config(QString config);

} // namespace simulator
