#pragma once
// KernelError, the one exception class of kernel failures, and the
// conversions every method applies to a failure.
#include <string>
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
// hostbind target first). When the attributes cannot be set, a KernelError
// naming that failure, with the failure as its __cause__. Throws
// py::ErrorAlreadySet when the class, which callers may change, raises or
// gives no exception (a TypeError that quotes the error's message).
py::Ref to_py_err(kernel_error::Error error);
// KernelError "{class_name} is closed", code InvalidStatementHandle. Throws
// py::ErrorAlreadySet with the failure when its attributes cannot be set, or
// when the class gives no exception (as to_py_err).
py::Ref closed_err(std::string_view class_name);

// Sets the eleven attributes of KernelError on `instance` in their order;
// throws py::ErrorAlreadySet with the first failure (later ones are not set).
void attach_attrs(PyObject* instance, const kernel_error::Error& error);

// error_details_json as exposed: at most 64 KiB kept, cut on a UTF-8
// character boundary and marked "…[truncated {n} bytes]".
std::string cut_error_details(std::string text);

// Sets a KernelError ResourceExhausted for memory refused while serving a
// call (see py::set_out_of_memory_error); sets nothing when even that fails.
void set_out_of_memory_error() noexcept;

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
