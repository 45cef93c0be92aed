// Stub: replaced by the class's implementation.
#include "session.hpp"

namespace python_binding::session {
namespace {
struct Stub {};
PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Stub>)}, {0, nullptr}};
PyType_Spec spec = {"Session", sizeof(py::Instance<Stub>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}  // namespace
PyObject* session_type() {
  static py::LazyClass cls(spec);
  return cls.get();
}
}  // namespace python_binding::session
