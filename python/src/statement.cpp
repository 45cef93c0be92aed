// Stub: replaced by the class's implementation.
#include "statement.hpp"

namespace python_binding::statement {
namespace {
struct Stub {};
PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Stub>)}, {0, nullptr}};
PyType_Spec statement_spec = {"Statement", sizeof(py::Instance<Stub>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
PyType_Spec executed_spec = {"ExecutedStatement", sizeof(py::Instance<Stub>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
PyType_Spec canceller_spec = {"StatementCanceller", sizeof(py::Instance<Stub>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}  // namespace
PyObject* statement_type() { static py::LazyClass cls(statement_spec); return cls.get(); }
PyObject* executed_statement_type() { static py::LazyClass cls(executed_spec); return cls.get(); }
PyObject* statement_canceller_type() { static py::LazyClass cls(canceller_spec); return cls.get(); }
py::Ref new_statement(const ::session::Session&, runtime::RuntimeRef) { py::raise(PyExc_NotImplementedError, "Statement"); }
py::Ref new_executed_statement(::statement::executed::ExecutedStatement, runtime::RuntimeRef) { py::raise(PyExc_NotImplementedError, "ExecutedStatement"); }
}  // namespace python_binding::statement
