#include "binding/py.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "util/catch_all.hpp"
#include "util/static_tls.hpp"

namespace python_binding::py {

// ---------------------------------------------------------------- errors

void throw_error_set() { throw ErrorAlreadySet{}; }

Ref check(PyObject* new_reference) {
  if (new_reference == nullptr) throw_error_set();
  return Ref::steal(new_reference);
}

int check(int status) {
  if (status < 0) throw_error_set();
  return status;
}

void raise(PyObject* type, std::string_view message) {
  Ref text = str(message);
  PyErr_SetObject(type, text.get());
  throw_error_set();
}

void raise_instance(const Ref& exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  throw_error_set();
}

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("selvandrix_sql_kernel.InternalFault",
                                     "A broken invariant inside the kernel's Python binding.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {
std::atomic<OutOfMemoryError> g_out_of_memory_error{nullptr};

// MemoryError costs no memory: the interpreter keeps instances of it ready.
void set_out_of_memory(bool can_throw) noexcept {
  if (auto set_error = g_out_of_memory_error.load(); set_error != nullptr && can_throw) set_error();
  if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
}

}  // namespace

void set_out_of_memory_error(OutOfMemoryError set_error) { g_out_of_memory_error.store(set_error); }

namespace detail {
bool enter_call() noexcept {
  if (util::runtime::caller_thread_set_up()) return true;
  // The module's error is made with exceptions, which this thread may lack.
  set_out_of_memory(util::runtime::thread_can_throw());
  return false;
}

void set_fault_from(std::exception_ptr fault) noexcept {
  std::string text = "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    set_out_of_memory(true);
    return;
  } catch (const std::exception& e) {
    text = e.what();
  } KERNEL_CATCH_ALL {
  }
  PyObject* type = internal_fault_type();
  PyErr_SetString(type != nullptr ? type : PyExc_SystemError, text.c_str());
}
}  // namespace detail

namespace {
std::atomic<CallEndHook> g_call_end_hook{nullptr};
KERNEL_STATIC_TLS thread_local bool t_skip_call_end_hook = false;
}  // namespace

void set_call_end_hook(CallEndHook hook) { g_call_end_hook.store(hook); }

void skip_call_end_hook() { t_skip_call_end_hook = true; }

namespace detail {
PyObject* end_call(PyObject* result) {
  CallEndHook hook = g_call_end_hook.load(std::memory_order_relaxed);
  if (std::exchange(t_skip_call_end_hook, false) || hook == nullptr) return result;
  // The call's own error waits aside while the hook runs.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (result == nullptr) PyErr_Fetch(&type, &value, &traceback);
  try {
    hook();
    if (result == nullptr) PyErr_Restore(type, value, traceback);
    return result;
  } catch (const ErrorAlreadySet&) {
  } KERNEL_CATCH_ALL {
    set_fault_from(std::current_exception());
  }
  Py_XDECREF(result);
  if (type != nullptr) {
    // As when an exception is raised while another is handled. The hook's
    // error is taken out first: the call's own may be made an instance only
    // then, as that calls its class, which must find no error pending (else
    // it fails with SystemError and the hook's error is lost).
    PyObject* raised_type = nullptr;
    PyObject* raised = nullptr;
    PyObject* raised_traceback = nullptr;
    PyErr_Fetch(&raised_type, &raised, &raised_traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyErr_NormalizeException(&raised_type, &raised, &raised_traceback);
    PyException_SetContext(raised, value);  // steals `value`
    PyErr_Restore(raised_type, raised, raised_traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
  }
  return nullptr;
}
}  // namespace detail

// ---------------------------------------------------------------- the interpreter lock

namespace exit_gate {
namespace {

struct Gate {
  std::atomic<bool> shut_flag{false};  // `shut`, readable without the mutex
  std::mutex mutex;
  std::condition_variable idle;
  bool shut = false;
  int entering = 0;
  // The thread that shut the gate finalises the interpreter: it still passes.
  std::thread::id finalizer;
};

// Never destroyed: parked threads outlive static destruction. A forked child
// starts with an open gate: the threads on their way in stayed in the parent.
Gate& gate() { return util::runtime::fork::per_process<Gate>(); }

// The atexit callback: gives closes and deletes under way their grace (their
// log records still reach Python), then stops the kernel's work and closes the
// log sink, with the lock released. From the start, a thread that comes back
// from the kernel (refused, or stopped) does not run Python code again while
// the interpreter may finalise: an exception it prints then may leave it ended
// by the finalisation holding the lock of sys.stderr's buffer, and the
// interpreter aborts as it flushes the stream. So it waits at the gate for the
// exit to pass and parks (see util::runtime::hold_caller_at_exit), or goes on
// after the exit's bound, for an atexit callback of the program (logging's
// shutdown among them) may wait for it. The log bridge's delivery thread is
// not held: the records of the grace still reach Python.
std::atomic<ExitHook> g_before_shut_hook{nullptr};

// With the interpreter lock released.
void stop_kernel_at_exit() {
  // The grace ends where the kernel's exit keeps its last part for the stop.
  auto grace_end = std::chrono::steady_clock::now() + util::runtime::kExitBound - util::runtime::kStopAtExit;
  util::runtime::hold_callers_at_exit();
  util::runtime::give_cleanups_their_grace_at_exit();
  if (ExitHook hook = g_before_shut_hook.load()) hook(grace_end);
  util::runtime::stop_at_exit();
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  return guard([] {
    {
      GilRelease released;
      stop_kernel_at_exit();
    }
    return none();
  });
}

// Run once every atexit callback has run, as the interpreter lets go of them,
// just before it finalises, on the finalising thread with the lock held. From
// here a thread that takes the lock is ended by the interpreter: the gate
// shuts, and this thread waits, with the lock released, until no thread is on
// its way in; then the kernel's exit passes (see finish_at_exit).
void on_atexit_callbacks_done(PyObject*) {
  // Let go of unrun: with Python code running, the program cleared the
  // callbacks and goes on. Without, the interpreter finalises: the handler was
  // registered while the callbacks ran (a first import inside one, or on
  // another thread meanwhile), which the interpreter never calls; its work is
  // done here, as late as it can be.
  const bool unrun = !util::runtime::exit_started();
  if (unrun && PyEval_GetFrame() != nullptr) return;
  PyThreadState* state = PyEval_SaveThread();
  if (unrun) stop_kernel_at_exit();
  Gate& g = gate();
  {
    std::unique_lock lock(g.mutex);
    g.shut = true;
    g.finalizer = std::this_thread::get_id();
    g.shut_flag.store(true);
    g.idle.wait(lock, [&] { return g.entering == 0; });
  }
  util::runtime::finish_at_exit();
  PyEval_RestoreThread(state);  // the finalising thread still passes the gate
}

PyMethodDef on_exit_def = {"_stop_kernel_at_exit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

void set_before_shut_hook(ExitHook hook) { g_before_shut_hook.store(hook); }

namespace {

std::atomic<bool> g_registered{false};  // set with the main interpreter's lock held

// In the main interpreter, its lock held.
void register_in_main_interpreter() {
  if (g_registered.load()) return;
  // The callback's only owner is atexit, which lets go of it after the last
  // callback ran: then its capsule goes, running on_atexit_callbacks_done.
  Ref done = check(PyCapsule_New(&on_exit_def, "selvandrix_sql_kernel._exit_gate", on_atexit_callbacks_done));
  Ref callback = check(PyCFunction_NewEx(&on_exit_def, done.get(), nullptr));
  Ref atexit_register = getattr(import("atexit").get(), "register");
  call(atexit_register.get(), {callback});
  g_registered.store(true);
}

// A thread of its own reaches the main interpreter: PyGILState_Ensure on a
// thread that has no thread state yet takes a new one of the main interpreter.
void* register_from_helper_thread(void*) {
  if (!try_enter()) return nullptr;  // the process exits
  PyGILState_STATE gil = PyGILState_Ensure();
  leave();
  try {
    register_in_main_interpreter();
  } KERNEL_CATCH_ALL {
  }
  PyErr_Clear();
  PyGILState_Release(gil);
  return nullptr;
}

}  // namespace

void register_at_exit() {
  if (g_registered.load()) return;
  if (in_main_interpreter()) {
    register_in_main_interpreter();
    return;
  }
  pthread_attr_t attr;
  pthread_t thread;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = util::runtime::start_thread(thread, attr, "qvx-sql-atexit", &register_from_helper_thread, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) raise(PyExc_MemoryError, "no thread could be started to register the kernel's exit handler");
  {
    GilRelease released;  // the helper needs the lock this interpreter shares with the main one
    pthread_join(thread, nullptr);
  }
  if (!g_registered.load()) {
    raise(PyExc_ImportError, "the kernel's exit handler could not be registered in the main interpreter");
  }
}

namespace {

// A Python process may use the C interface of this file through ctypes,
// without importing the module: a log callback it installs is Python code,
// which must not be called once the interpreter finalises. The atexit callback
// above closes the log sink in time; registered here when such a callback is
// installed (from any thread, with or without the lock).
void register_at_exit_for_callback() {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  try {
    register_at_exit();
  } KERNEL_CATCH_ALL {
    PyErr_Clear();  // out of memory: the callback goes unguarded at exit
  }
  PyGILState_Release(gil);
}

[[maybe_unused]] const bool kHostExitHookSet =
    (::logging::set_host_exit_hook(&register_at_exit_for_callback), true);

}  // namespace

bool may_use_python() noexcept {
  Gate& g = gate();
  if (!g.shut_flag.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(g.mutex);
  return std::this_thread::get_id() == g.finalizer;
}

namespace {
KERNEL_STATIC_TLS thread_local bool t_never_held = false;
}  // namespace

void never_hold_this_thread() { t_never_held = true; }

bool try_enter() {
  if (!t_never_held) util::runtime::hold_caller_at_exit();
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.shut && std::this_thread::get_id() != g.finalizer) return false;
  ++g.entering;
  return true;
}

void leave() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.entering == 0) g.idle.notify_all();
}

void park() { util::runtime::park_for_good(); }

}  // namespace exit_gate

// ---------------------------------------------------------------- sub-interpreters

bool in_main_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()) == 0; }

namespace {

std::atomic<InterpreterEndHook> g_interpreter_end_hook{nullptr};

PyObject* on_interpreter_end(PyObject*, PyObject*) {
  return guard([] {
    if (InterpreterEndHook hook = g_interpreter_end_hook.load()) hook();
    return none();
  });
}

PyMethodDef on_end_def = {"_release_interpreter_at_end", on_interpreter_end, METH_NOARGS, nullptr};

}  // namespace

void set_interpreter_end_hook(InterpreterEndHook hook) { g_interpreter_end_hook.store(hook); }

void register_interpreter_end() {
  if (in_main_interpreter()) return;
  Ref callback = check(PyCFunction_NewEx(&on_end_def, nullptr, nullptr));
  Ref atexit_register = getattr(import("atexit").get(), "register");
  call(atexit_register.get(), {callback});
}

void restore_thread(PyThreadState* state) {
  if (!exit_gate::try_enter()) exit_gate::park();
  PyEval_RestoreThread(state);
  exit_gate::leave();
}

// ---------------------------------------------------------------- values to Python

Ref none() { return Ref::borrow(Py_None); }
Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref integer(std::int64_t value) { return check(PyLong_FromLongLong(value)); }
Ref unsigned_integer(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }

Ref str(std::string_view text) {
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref optional_str(const std::optional<std::string>& value) { return value ? str(*value) : none(); }

Ref tuple(std::initializer_list<Ref> items) {
  Ref result = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (const Ref& item : items) {
    Ref copy = item;
    PyTuple_SetItem(result.get(), i++, copy.release());  // steals
  }
  return result;
}

namespace {

// True when this thread holds the interpreter lock. PyGILState_Check is no
// part of the limited API, but every interpreter this module runs on has it.
bool holds_lock() {
  using Check = int (*)();
  static const auto check = reinterpret_cast<Check>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
  return check == nullptr || check() != 0;
}

// Runs `enter` (a C API call that may run Python code) and gives its new
// reference. Python code may call C++ code of another library (pyarrow's
// Arrow) that lets an exception, refused memory above all, unwind out through
// the interpreter from a section where it had released the lock: the lock is
// taken back here, before the exception reaches anything that holds or makes
// Python objects.
template <typename Enter>
Ref from_python(Enter&& enter) {
  PyThreadState* state = PyThreadState_Get();
  PyObject* result = nullptr;
  try {
    result = enter();
  } KERNEL_CATCH_ALL {
    if (!holds_lock()) restore_thread(state);
    throw;
  }
  return check(result);
}

}  // namespace

Ref getattr(PyObject* object, const char* name) {
  return from_python([&] { return PyObject_GetAttrString(object, name); });
}

Ref call(PyObject* callable, std::initializer_list<Ref> args) {
  Ref arguments = tuple(args);
  return from_python([&] { return PyObject_CallObject(callable, arguments.get()); });
}

Ref import(const char* module) {
  return from_python([&] { return PyImport_ImportModule(module); });
}

// ---------------------------------------------------------------- arguments

void parse_args(const char* function, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                std::span<PyObject*> values) {
  // The interpreter's own parser gives the standard TypeErrors; every value is
  // taken as an object ("O") and converted afterwards.
  std::string format;
  std::vector<char*> names;
  bool optional_started = false;
  bool keyword_only_started = false;
  for (const Param& param : params) {
    if (!param.required && !optional_started) {
      format += '|';
      optional_started = true;
    }
    if (param.keyword_only && !keyword_only_started) {
      if (!optional_started) {
        format += '|';
        optional_started = true;
      }
      format += '$';
      keyword_only_started = true;
    }
    format += 'O';
    names.push_back(const_cast<char*>(param.name));
  }
  format += ':';
  format += function;
  names.push_back(nullptr);
  for (PyObject*& value : values) value = nullptr;

  // PyArg_ParseTupleAndKeywords is variadic: pass up to 64 out-pointers.
  constexpr std::size_t kMax = 64;
  if (params.size() > kMax || values.size() < params.size()) {
    raise(PyExc_SystemError, "too many parameters");
  }
  PyObject** v = values.data();
  PyObject* empty_args = nullptr;
  Ref empty;
  if (args == nullptr) {
    empty = check(PyTuple_New(0));
    empty_args = empty.get();
  }
  PyObject** p[kMax] = {};
  for (std::size_t i = 0; i < params.size(); ++i) p[i] = &v[i];
  PyObject* dummy = nullptr;
  for (std::size_t i = params.size(); i < kMax; ++i) p[i] = &dummy;
  int ok = PyArg_ParseTupleAndKeywords(
      args != nullptr ? args : empty_args, kwargs, format.c_str(), names.data(), p[0], p[1], p[2], p[3], p[4], p[5],
      p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21],
      p[22], p[23], p[24], p[25], p[26], p[27], p[28], p[29], p[30], p[31], p[32], p[33], p[34], p[35], p[36], p[37],
      p[38], p[39], p[40], p[41], p[42], p[43], p[44], p[45], p[46], p[47], p[48], p[49], p[50], p[51], p[52], p[53],
      p[54], p[55], p[56], p[57], p[58], p[59], p[60], p[61], p[62], p[63]);
  if (!ok) throw_error_set();
  // The parser has no required keyword-only form: check those here.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].keyword_only && params[i].required && values[i] == nullptr) {
      raise(PyExc_TypeError,
            fmt::format("{}() missing required keyword-only argument: '{}'", function, params[i].name));
    }
  }
}

void parse_no_args(const char* function, PyObject* args, PyObject* kwargs) {
  parse_args(function, args, kwargs, {}, {});
}

namespace {

std::string type_name(PyObject* value) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

[[noreturn]] void wrong_type(PyObject* value, const char* name, std::string_view expected) {
  raise(PyExc_TypeError, fmt::format("argument '{}' must be {}, not {}", name, expected, type_name(value)));
}

[[noreturn]] void out_of_range(const char* name, std::string_view type) {
  raise(PyExc_OverflowError, fmt::format("argument '{}' is out of range for {}", name, type));
}

bool is_int(PyObject* value) { return PyLong_Check(value) != 0; }

// Any integer as unsigned 64-bit; OverflowError for negative or too large.
std::uint64_t unsigned_value(PyObject* value, const char* name, std::string_view type) {
  if (!is_int(value)) wrong_type(value, name, "int");
  int overflow = 0;
  long long as_signed = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (as_signed == -1 && PyErr_Occurred()) throw_error_set();
  if (overflow < 0 || (overflow == 0 && as_signed < 0)) out_of_range(name, type);
  if (overflow == 0) return static_cast<std::uint64_t>(as_signed);
  unsigned long long big = PyLong_AsUnsignedLongLong(value);
  if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    out_of_range(name, type);
  }
  return big;
}

template <typename T>
T bounded_unsigned(PyObject* value, const char* name, std::string_view type) {
  std::uint64_t v = unsigned_value(value, name, type);
  if (v > std::numeric_limits<T>::max()) out_of_range(name, type);
  return static_cast<T>(v);
}

std::string utf8(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) wrong_type(value, name, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {
    // Python's own error would quote the whole value, which may be a secret.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_error_set();
    PyErr_Clear();
    raise(PyExc_ValueError, fmt::format("argument '{}' is not valid text: it holds a lone surrogate", name));
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// The items of a list or tuple (or other sequence, never str or bytes), each
// converted by `convert`.
template <typename Convert>
auto converted_items(PyObject* value, const char* name, std::string_view expected, Convert convert) {
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) wrong_type(value, name, expected);
  Ref items = check(PySequence_Tuple(value));
  std::vector<std::invoke_result_t<Convert, PyObject*>> out;
  Py_ssize_t n = PyTuple_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PyTuple_GetItem(items.get(), i)));
  return out;
}

// The entries of a dict with str keys, each value converted by `convert`.
template <typename Convert>
auto converted_dict(PyObject* value, const char* name, Convert convert) {
  if (!PyDict_Check(value)) wrong_type(value, name, "dict");
  std::map<std::string, std::invoke_result_t<Convert, PyObject*>> out;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) out[utf8(key, name)] = convert(item);
  return out;
}

}  // namespace

std::string to_string(PyObject* value, const char* name) { return utf8(value, name); }

std::optional<std::string> opt_string(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return utf8(value, name);
}

bool to_bool(PyObject* value, const char* name) {
  if (!PyBool_Check(value)) wrong_type(value, name, "bool");
  return value == Py_True;
}

std::optional<bool> opt_bool(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return to_bool(value, name);
}

std::int64_t to_i64(PyObject* value, const char* name) {
  if (!is_int(value)) wrong_type(value, name, "int");
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error_set();
  if (overflow != 0) out_of_range(name, "i64");
  return v;
}

std::uint64_t to_u64(PyObject* value, const char* name) { return unsigned_value(value, name, "u64"); }

std::optional<std::uint64_t> opt_u64(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return unsigned_value(value, name, "u64");
}

std::optional<std::uint32_t> opt_u32(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return bounded_unsigned<std::uint32_t>(value, name, "u32");
}

std::optional<std::uint16_t> opt_u16(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return bounded_unsigned<std::uint16_t>(value, name, "u16");
}

std::optional<double> opt_double(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  if (!PyFloat_Check(value) && !is_int(value)) wrong_type(value, name, "float");
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) throw_error_set();
  return v;
}

std::optional<std::vector<std::string>> opt_string_list(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return converted_items(value, name, "a sequence of str", [&](PyObject* item) { return utf8(item, name); });
}

std::optional<std::vector<std::uint16_t>> opt_u16_list(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return converted_items(value, name, "a sequence of int",
                         [&](PyObject* item) { return bounded_unsigned<std::uint16_t>(item, name, "u16"); });
}

std::optional<std::string> opt_bytes(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(value, &data, &size));
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyUnicode_Check(value) || !PySequence_Check(value)) wrong_type(value, name, "bytes");
  Ref items = check(PySequence_Tuple(value));
  std::string out;
  Py_ssize_t n = PyTuple_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>(bounded_unsigned<std::uint8_t>(PyTuple_GetItem(items.get(), i), name, "u8")));
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> opt_str_pairs(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return converted_items(value, name, "a sequence of (str, str) tuples", [&](PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) wrong_type(item, name, "a (str, str) tuple");
    return std::pair(utf8(PyTuple_GetItem(item, 0), name), utf8(PyTuple_GetItem(item, 1), name));
  });
}

std::optional<std::map<std::string, std::string>> opt_str_dict(PyObject* value, const char* name) {
  if (is_absent(value)) return std::nullopt;
  return converted_dict(value, name, [&](PyObject* item) { return utf8(item, name); });
}

std::map<std::string, std::optional<std::string>> to_str_opt_dict(PyObject* value, const char* name) {
  return converted_dict(value, name, [&](PyObject* item) { return opt_string(item, name); });
}

// ---------------------------------------------------------------- objects and classes

void UseCounter::acquire_shared() {
  std::intptr_t current = count_.load(std::memory_order_relaxed);
  do {
    if (current == kExclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed));
}

void UseCounter::acquire_exclusive() {
  std::intptr_t expected = 0;
  if (!count_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed)) {
    raise(PyExc_RuntimeError, "Already borrowed");
  }
}

PyObject* make_class(PyType_Spec& spec) {
  // Built under the dotted name, so that the class gets its __module__ (an
  // undotted spec name draws a DeprecationWarning), then renamed: the type
  // name is the bare class name.
  const char* name = spec.name;
  auto* dotted = new std::string(std::string("selvandrix_sql_kernel.") + name);  // lives as long as the class
  PyType_Spec module_spec = spec;
  module_spec.name = dotted->c_str();
  Ref type = check(PyType_FromSpec(&module_spec));
  check(PyObject_SetAttrString(type.get(), "__name__", str(name).get()));
  return type.release();
}

PyObject* LazyClass::get() {
  if (type_ == nullptr) type_ = make_class(spec_);
  return type_;
}

}  // namespace python_binding::py
