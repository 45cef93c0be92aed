#pragma once
// Arrow's compute functions are registered once per process; every user of a
// compute kernel calls this first.
#include "util/result.hpp"

namespace util {

// Registers the compute functions on the first call; later calls give the
// first call's outcome.
Status init_arrow_compute();

}  // namespace util
