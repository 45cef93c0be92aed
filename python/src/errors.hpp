#pragma once
// KernelError, the one exception class of kernel failures, and the
// conversions every method applies to a failure.
#include <string_view>
#include <utility>

#include "binding/py.hpp"
#include "kernel_error/error.hpp"
#include "util/result.hpp"

namespace python_binding::errors {

// The exception class "selvandrix_sql_kernel.KernelError" (base Exception),
// built once per process on first use. Borrowed reference.
PyObject* kernel_error_type();

// A KernelError carrying the error's fields as attributes (DEBUG event on the
// hostbind target first). Never fails: see the replacement in errors.cpp.
py::Ref to_py_err(kernel_error::Error error);
// KernelError "{class_name} is closed", code InvalidStatementHandle.
py::Ref closed_err(std::string_view class_name);

// Raise the above (set the Python error and throw py::ErrorAlreadySet).
[[noreturn]] void raise(kernel_error::Error error);
[[noreturn]] void raise_closed(std::string_view class_name);

// The value of a kernel result, or its error raised as KernelError.
template <typename T>
T unwrap(Result<T> result) {
  if (!result) raise(std::move(result).error());
  return std::move(*result);
}
inline void unwrap(Status status) {
  if (!status) raise(std::move(status).error());
}

}  // namespace python_binding::errors
