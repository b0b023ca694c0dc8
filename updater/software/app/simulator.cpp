#include "app/simulator.h"

namespace simulator {

bool use = false;

} // namespace simulator
