// What dfu-util_simulator.sh hands over to (`vdfu simulate DIR ARGS`): it keeps the
// simulated bus in the state folder and runs the carried dfu-util of DIR on it.
//
//   --dfu-util-command NAME [--fast-progress] [dfu-util arguments...]
//   --dfu-util-command setup_prepared_config [--fast-progress] CONFIG
//
// Environment: DFU_UTIL_SIMULATOR_STATE (the state folder; default a per-user folder in
// the temporary directory), DFU_UTIL_SIMULATOR_FIRMWARE (the carried image, for
// configurations whose flash holds it; default: firmware.bin beside the file a read
// writes), DFU_UTIL_SIMULATOR_RETURN_DELAY (seconds a unit stays away after it left DFU
// mode; default: the configuration's).
#pragma once

#include <string>
#include <vector>

namespace vdfu
{

// Runs the command; returns only when dfu-util could not be started or the command is
// the simulator's own, with the exit code.
int simulate(const std::string &simulator_dir, const std::vector<std::string> &args);

// Seconds as DFU_UTIL_SIMULATOR_RETURN_DELAY gives them ("3", "0.25") in milliseconds;
// -1 for anything else.
long long seconds_to_ms(const std::string &text);

} // namespace vdfu
