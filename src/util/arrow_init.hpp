#pragma once
// Arrow's process-wide state: the objects Arrow makes the first time it is
// used. The kernel calls no compute function (a refused allocation inside
// one can end the process), so it registers none.

namespace util {

// Makes the objects that Arrow creates on first use and destroys at exit (its
// memory pool, devices, what reading an IPC stream needs): once made, they
// are torn down only after exit handlers registered later have run.
void make_arrow_statics();

}  // namespace util
