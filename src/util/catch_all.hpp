#pragma once
// The kernel's one way to write a catch-all handler:
//
//     try { ... } KERNEL_CATCH_ALL { ... }
//
// A thread ended by pthread_exit or a cancellation (an interpreter ends a
// foreign thread that asks for its lock while it finalises) unwinds with an
// exception of the C++ run time's own; a handler that swallows it aborts the
// process ("exception not rethrown"). This one lets it pass, so the thread
// ends as its ender meant; every other exception is caught as by catch (...).
// Through a destructor or a noexcept function the forced unwind still ends
// the process; the catch-alls there guard work that no thread end interrupts
// (queueing a task), so the form is the same everywhere.
#include <cxxabi.h>

namespace util {
// Rethrows the exception being handled.
[[noreturn]] inline void rethrow_current() { throw; }
}  // namespace util

#define KERNEL_CATCH_ALL                                         \
  catch (abi::__forced_unwind&) { ::util::rethrow_current(); } \
  catch (...)

// UndefinedBehaviorSanitizer takes the handler above for a reference bound to
// null (the forced unwind carries no C++ object): a function that a forced
// unwind passes through by design is marked with this.
#define KERNEL_FORCED_UNWIND_PASSES __attribute__((no_sanitize("null")))
