#pragma once
// The run time of one Python Session, shared by every object made from it,
// and the bridge that drives kernel work on it from a Python call.
#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "binding/py.hpp"
#include "kernel_error/error.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace python_binding::runtime {

// Holding a reference keeps the run time alive; the last release shuts it
// down and waits for its threads.
using RuntimeRef = std::shared_ptr<util::runtime::Runtime>;

// A multi-thread run time with workers named "qvx-sql-kernel"; the error
// text of a failure is the system's.
Result<RuntimeRef> build();

// A call's outcome as its caller sees it: see util::runtime::refused_by_exit.
template <typename Outcome>
Outcome seen_by_caller(Outcome outcome) {
  if (!outcome) outcome = Err(util::runtime::refused_by_exit(std::move(outcome).error()));
  return outcome;
}

// Runs `operation` (a callable returning a value, Result<T> or nothing, that
// does not touch Python) to completion on the calling thread with the
// run time current, the interpreter lock released meanwhile; gives Result<T>.
// In a forked child, a run time of the parent gives the error of an inherited
// object, unrun (so do the other calls here); once the exit has started, the
// exit's error, unrun.
template <typename Operation>
auto block_on(const RuntimeRef& runtime, Operation&& operation) {
  using Out = util::runtime::detail::BlockOnResult<std::invoke_result_t<Operation&>>;
  return seen_by_caller(py::allow_threads([&]() -> Out {
    if (util::runtime::exit_started()) return Err(util::runtime::exiting_error());
    return util::runtime::block_on_in_runtime(runtime->handle(), std::forward<Operation>(operation));
  }));
}

// How long a kernel call waits before it looks at Python signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// As block_on, for work that may wait long (reading results, awaiting a
// statement): `operation(stop)` runs on a blocking thread of the run time while
// the caller waits in slices with the interpreter lock released, looking at
// Python's signals between them. When a handler raises (Ctrl-C), the work is
// stopped and waited for (it uses the caller's objects), then the handler's
// exception is raised here.
template <typename Operation>
auto block_on_interruptible(const RuntimeRef& runtime, Operation&& operation) {
  using Outcome = std::invoke_result_t<Operation&, std::stop_token>;
  if (auto owned = runtime->handle().check_owned(); !owned) return Outcome(Err(std::move(owned).error()));
  if (util::runtime::exit_started()) return Outcome(Err(util::runtime::exiting_error()));
  auto task = runtime->handle().spawn_blocking([&operation](std::stop_token stop) { return operation(stop); });
  while (!py::allow_threads([&] { return task.wait_for(kSignalCheckInterval); })) {
    if (PyErr_CheckSignals() < 0) {
      task.request_stop();
      py::allow_threads([&] { task.wait(); });
      py::throw_error_set();
    }
  }
  auto outcome = task.get();
  if (outcome) return seen_by_caller(Outcome(std::move(*outcome)));
  if (outcome.error().is_fault()) std::rethrow_exception(outcome.error().fault);
  return Outcome(Err(util::runtime::unrun_error(outcome.error(), "the kernel call was dropped by its run time")));
}

}  // namespace python_binding::runtime
