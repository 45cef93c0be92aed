#pragma once
// The Python class ExecutedAsyncStatement.
#include <memory>

#include "binding/py.hpp"
#include "runtime.hpp"
#include "statement/executed_async.hpp"
#include "statement/statement.hpp"

namespace python_binding::executed_async {

// The class object (borrowed), built once per process.
PyObject* executed_async_statement_type();

// Wraps a kernel handle (submitted or re-attached); copies its id first.
// `statement`: the kernel Statement that submitted it (null for a re-attached
// handle), held as long as the handle or a result stream made from it is.
py::Ref new_executed_async(::statement::executed_async::ExecutedAsyncStatement handle, runtime::RuntimeRef runtime,
                           std::shared_ptr<const ::statement::mutable_::Statement> statement = nullptr);

}  // namespace python_binding::executed_async
