// The module's entry point and body: what `import selvandrix_sql_kernel`
// finds, in a fixed order.
#include "binding/py.hpp"
#include "errors.hpp"
#include "executed_async.hpp"
#include "logging.hpp"
#include "metadata.hpp"
#include "result_stream.hpp"
#include "session.hpp"
#include "statement.hpp"
#include "util/version.hpp"

namespace python_binding {
namespace {

PyObject* init_logging_function(PyObject*, PyObject*) {
  return py::guard([] { return py::boolean(logging::init_logging()); });
}

PyObject* reset_logging_function(PyObject*, PyObject*) {
  return py::guard([] {
    logging::reset_logging();
    return py::none();
  });
}

PyMethodDef init_logging_def = {
    "init_logging", init_logging_function, METH_NOARGS,
    "init_logging()\n--\n\n"
    "Route kernel logs into Python's `logging`.\n\n"
    "Calling it more than once is safe: later calls do nothing. Returns True when\n"
    "this call installed the bridge, and False when logging was already set up,\n"
    "by an earlier call or because the host process already owns the log facade.\n\n"
    "It is called automatically when the module is loaded, so callers need not\n"
    "call it themselves.\n\n"
    "Kernel events arrive under the logger \"selvandrix.sql.kernel\", the\n"
    "binding's own events under \"selvandrix.sql.kernel.hostbind\", and spans and\n"
    "a few debug records under loggers below \"selvandrix_sql_kernel\". Each is\n"
    "gated by its Python logger's level. The two top-level loggers get a\n"
    "NullHandler: nothing is printed until the program sets up logging\n"
    "(logging.basicConfig(), or a handler on \"selvandrix.sql.kernel\")."};

PyMethodDef reset_logging_def = {
    "reset_logging", reset_logging_function, METH_NOARGS,
    "reset_logging()\n--\n\n"
    "Clear the cached logger levels, so that a Python-side logging change made\n"
    "after the first kernel log record (for example raising\n"
    "\"selvandrix.sql.kernel\" to DEBUG in the middle of a session) takes effect."};

void add(PyObject* module, const char* name, PyObject* borrowed) {
  // PyModule_AddObjectRef leaves the caller's reference alone.
  py::check(PyModule_AddObjectRef(module, name, borrowed));
}

void add_function(PyObject* module, PyMethodDef& def) {
  py::Ref function = py::check(PyCFunction_NewEx(&def, nullptr, nullptr));
  add(module, def.ml_name, function.get());
}

// The module body: attributes in their documented order; the logging bridge
// last, so that a failed body installs nothing.
void module_body(PyObject* module) {
  // Results are pyarrow objects. pyarrow is imported now, while memory is
  // there: an import that a reader's thread began and memory cut short can
  // leave its module lock held by that thread, and every later import waits.
  py::import("pyarrow");
  py::Ref version = py::str(util::version::kVersion);
  add(module, "__version__", version.get());
  add(module, "KernelError", errors::kernel_error_type());
  add(module, "Session", session::session_type());
  add(module, "Statement", statement::statement_type());
  add(module, "ExecutedStatement", statement::executed_statement_type());
  add(module, "StatementCanceller", statement::statement_canceller_type());
  add(module, "ExecutedAsyncStatement", executed_async::executed_async_statement_type());
  add(module, "Metadata", metadata::metadata_type());
  add(module, "ResultStream", result_stream::result_stream_type());
  add_function(module, init_logging_def);
  add_function(module, reset_logging_def);
  (void)logging::init_logging();
}

int exec_module(PyObject* module) {
  return py::guard_int([&] {
    if (!PyModule_Check(module)) py::raise(PyExc_TypeError, "expected a module object");
    py::exit_gate::register_at_exit();
    py::register_interpreter_end();
    py::set_out_of_memory_error(&errors::set_out_of_memory_error);
    module_body(module);
    return 0;
  });
}

// No Py_mod_multiple_interpreters slot (3.12 and later; 3.11 refuses it): the
// default allows sub-interpreters that share the main interpreter's lock and
// refuses, with an ImportError, one with a lock of its own, which the
// module's process-wide state (its classes, the log bridge) does not support.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "selvandrix_sql_kernel",
    "",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace python_binding

PyMODINIT_FUNC PyInit_selvandrix_sql_kernel() { return PyModuleDef_Init(&python_binding::definition); }
