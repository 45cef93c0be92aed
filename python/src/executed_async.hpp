#pragma once
// The Python class ExecutedAsyncStatement.
#include "binding/py.hpp"
#include "runtime.hpp"
#include "statement/executed_async.hpp"

namespace python_binding::executed_async {

// The class object (borrowed), built once per process.
PyObject* executed_async_statement_type();

// Wraps a kernel handle (submitted or re-attached); copies its id first.
py::Ref new_executed_async(::statement::executed_async::ExecutedAsyncStatement handle, runtime::RuntimeRef runtime);

}  // namespace python_binding::executed_async
