#pragma once

namespace simulator {

// Whether a script stands in for dfu-util. Set only from the command line.
extern bool use;

} // namespace simulator
