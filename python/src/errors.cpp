// Stub: replaced by the implementation.
#include "errors.hpp"

namespace python_binding::errors {
PyObject* kernel_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = py::check(PyErr_NewException("selvandrix_sql_kernel.KernelError", PyExc_Exception, nullptr)).release();
  return type;
}
py::Ref to_py_err(kernel_error::Error error) {
  return py::call(kernel_error_type(), {py::str(error.message_text)});
}
py::Ref closed_err(std::string_view class_name) {
  return py::call(kernel_error_type(), {py::str(std::string(class_name) + " is closed")});
}
void raise(kernel_error::Error error) { py::raise_instance(to_py_err(std::move(error))); }
void raise_closed(std::string_view class_name) { py::raise_instance(closed_err(class_name)); }
}  // namespace python_binding::errors
