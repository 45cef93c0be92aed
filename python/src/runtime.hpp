#pragma once
// The run time of one Python Session, shared by every object made from it,
// and the bridge that drives kernel work on it from a Python call.
#include <memory>
#include <utility>

#include "binding/py.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace python_binding::runtime {

// Holding a reference keeps the run time alive; the last release shuts it
// down and waits for its threads.
using RuntimeRef = std::shared_ptr<util::runtime::Runtime>;

// A multi-thread run time with workers named "qvx-sql-kernel"; the error
// text of a failure is the system's.
Result<RuntimeRef> build();

// Runs `operation` (a callable returning a value, Result<T> or nothing, that
// does not touch Python) to completion on the calling thread with the
// run time current, the interpreter lock released meanwhile; gives Result<T>.
template <typename Operation>
auto block_on(const RuntimeRef& runtime, Operation&& operation) {
  return py::allow_threads([&] {
    return util::runtime::block_on_in_runtime(runtime->handle(), std::forward<Operation>(operation));
  });
}

}  // namespace python_binding::runtime
