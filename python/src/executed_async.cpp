// Stub: replaced by the class's implementation.
#include "executed_async.hpp"

namespace python_binding::executed_async {
namespace {
struct Stub {};
PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Stub>)}, {0, nullptr}};
PyType_Spec spec = {"ExecutedAsyncStatement", sizeof(py::Instance<Stub>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}  // namespace
PyObject* executed_async_statement_type() {
  static py::LazyClass cls(spec);
  return cls.get();
}
py::Ref new_executed_async(::statement::executed_async::ExecutedAsyncStatement, runtime::RuntimeRef) { py::raise(PyExc_NotImplementedError, "ExecutedAsyncStatement"); }
}  // namespace python_binding::executed_async
