// A log callback that a Python program installs through ctypes or cffi is
// Python code: once the interpreter finalises, a kernel thread calling it is
// ended by the interpreter, or reads the freed interpreter. The C exit handler
// runs too late for that, so the kernel's exit goes as the module's does: an
// atexit callback stops the kernel's work and its log sink while Python code
// still runs, and once every atexit callback has run (atexit lets go of them,
// just before the interpreter finalises) the exit passes. This library does
// not link Python: the interpreter's stable C API is looked up in the process
// at run time.
#include "c_abi/python_host.hpp"

#include <dlfcn.h>

#include "runtime/runtime.hpp"
#include "util/catch_all.hpp"

namespace c_abi {
namespace {

// The few parts of the interpreter's stable ABI used here.
struct PyObject;
using PyCFunction = PyObject* (*)(PyObject*, PyObject*);
struct PyMethodDef {
  const char* ml_name;
  PyCFunction ml_meth;
  int ml_flags;
  const char* ml_doc;
};
constexpr int kMethNoArgs = 0x0004;

struct PythonApi {
  int (*is_initialized)();
  void* (*this_thread_state)();
  int (*gil_ensure)();
  void (*gil_release)(int);
  void* (*save_thread)();
  void (*restore_thread)(void*);
  PyObject* (*import)(const char*);
  PyObject* (*getattr)(PyObject*, const char*);
  PyObject* (*new_function)(PyMethodDef*, PyObject*, PyObject*);
  PyObject* (*new_capsule)(void*, const char*, void (*)(PyObject*));
  PyObject* (*call)(PyObject*, ...);
  void (*inc_ref)(PyObject*);
  void (*dec_ref)(PyObject*);
  void (*clear_error)();
  PyObject* none;
};

template <typename T>
bool look_up(T& slot, const char* name) {
  slot = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
  return slot != nullptr;
}

// Null when no interpreter is loaded in this process.
const PythonApi* python_api() {
  static const PythonApi* found = [] {
    static PythonApi api;
    bool all = look_up(api.is_initialized, "Py_IsInitialized") &&
               look_up(api.this_thread_state, "PyGILState_GetThisThreadState") &&
               look_up(api.gil_ensure, "PyGILState_Ensure") &&
               look_up(api.gil_release, "PyGILState_Release") && look_up(api.save_thread, "PyEval_SaveThread") &&
               look_up(api.restore_thread, "PyEval_RestoreThread") &&
               look_up(api.import, "PyImport_ImportModule") && look_up(api.getattr, "PyObject_GetAttrString") &&
               look_up(api.new_function, "PyCFunction_NewEx") && look_up(api.new_capsule, "PyCapsule_New") &&
               look_up(api.call, "PyObject_CallFunctionObjArgs") && look_up(api.inc_ref, "Py_IncRef") &&
               look_up(api.dec_ref, "Py_DecRef") && look_up(api.clear_error, "PyErr_Clear") &&
               look_up(api.none, "_Py_NoneStruct");
    return all ? &api : nullptr;
  }();
  return found;
}

// Runs `step` of the kernel's exit with the interpreter lock let go, so that a
// kernel thread inside the callback finishes it and threads inside calls return.
template <typename Step>
void without_lock(Step step) {
  const PythonApi& api = *python_api();
  void* state = api.save_thread();
  try {
    step();
  } KERNEL_CATCH_ALL {
  }
  api.restore_thread(state);
}

// The atexit callback: afterwards no record reaches the log callback, and a
// Python thread coming back from a call is held (see hold_python_caller_at_exit).
PyObject* at_interpreter_exit(PyObject*, PyObject*) {
  without_lock([] {
    util::runtime::hold_callers_at_exit();
    util::runtime::stop_at_exit();
  });
  const PythonApi& api = *python_api();
  api.inc_ref(api.none);
  return api.none;
}

// Run as atexit lets go of the callback, after the last one ran.
void on_atexit_callbacks_done(PyObject*) {
  if (!util::runtime::exit_started()) return;  // the callbacks were cleared unrun
  without_lock([] { util::runtime::finish_at_exit(); });
}

PyMethodDef at_exit_def = {"_stop_kernel_at_exit", at_interpreter_exit, kMethNoArgs, nullptr};

}  // namespace

void arrange_python_host_exit() {
  const PythonApi* api = python_api();
  if (api == nullptr || !api->is_initialized()) return;
  static bool registered = false;  // guarded by the interpreter lock
  int gil = api->gil_ensure();
  if (!registered) {
    PyObject* atexit = api->import("atexit");
    PyObject* register_ = atexit != nullptr ? api->getattr(atexit, "register") : nullptr;
    // atexit is the callback's only owner: its capsule goes once every callback ran.
    PyObject* capsule = register_ != nullptr
                            ? api->new_capsule(&at_exit_def, "selvandrix_sql_kernel._exit", on_atexit_callbacks_done)
                            : nullptr;
    PyObject* callback = capsule != nullptr ? api->new_function(&at_exit_def, capsule, nullptr) : nullptr;
    PyObject* done = callback != nullptr ? api->call(register_, callback, static_cast<PyObject*>(nullptr)) : nullptr;
    if (done != nullptr) registered = true;
    else api->clear_error();  // out of memory: the callback is stopped only when the process ends
    for (PyObject* held : {done, callback, capsule, register_, atexit}) api->dec_ref(held);
  }
  api->gil_release(gil);
}

void hold_python_caller_at_exit() noexcept {
  if (!util::runtime::holding_callers_at_exit()) return;
  const PythonApi* api = python_api();
  if (api != nullptr && api->this_thread_state() != nullptr) util::runtime::hold_caller_at_exit();
}

}  // namespace c_abi
