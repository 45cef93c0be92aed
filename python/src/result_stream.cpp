// Stub: replaced by the class's implementation.
#include "result_stream.hpp"

namespace python_binding::result_stream {
namespace {
struct Stub {};
PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Stub>)}, {0, nullptr}};
PyType_Spec spec = {"ResultStream", sizeof(py::Instance<Stub>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}  // namespace
PyObject* result_stream_type() {
  static py::LazyClass cls(spec);
  return cls.get();
}
py::Ref new_result_stream(::result_stream::ResultStream, runtime::RuntimeRef) { py::raise(PyExc_NotImplementedError, "ResultStream"); }
}  // namespace python_binding::result_stream
