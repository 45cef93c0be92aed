#pragma once
// Arrow's process-wide state: the compute functions, registered once per
// process (every user of a compute kernel calls init_arrow_compute first), and
// the objects Arrow makes the first time it is used.
#include "util/result.hpp"

namespace util {

// Registers the compute functions on the first call; later calls give the
// first call's outcome.
Status init_arrow_compute();

// Makes the objects that Arrow creates on first use and destroys at exit (its
// memory pool, devices, the compute registry, what reading an IPC stream
// needs): once made, they are torn down only after exit handlers registered
// later have run.
void make_arrow_statics();

}  // namespace util
