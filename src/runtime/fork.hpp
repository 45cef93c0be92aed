#pragma once
// A forked child has only the thread that called fork: the threads of every
// run time stay behind in the parent, with whatever locks they held. The
// child starts a new generation of the process; what the kernel made before
// the fork belongs to the parent and is never used or released in the child.
#include <cstdint>

#include "kernel_error/error.hpp"

namespace util::runtime::fork {

// 0 in the process that loaded the kernel, one more in each forked child.
std::uint64_t generation();

// Registers `rebuild` to run in every forked child, before fork returns
// there, in the order of registration and after the generation has moved on.
// Only the forking thread exists then: it may replace process-wide state, but
// must not wait for a lock that a parent's thread may have held.
void on_child(void (*rebuild)());

// The error of a use in a forked child of something made in the parent
// (kind InvalidArgument, the kind of an invalid state).
kernel_error::Error inherited_error(std::string_view what);

}  // namespace util::runtime::fork
