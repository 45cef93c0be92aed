#pragma once
// A small binding layer over the CPython limited API (one abi3 file for every
// supported interpreter): owned references, Python errors carried as C++
// exceptions up to the method boundary, the interpreter lock, per-object use
// counters, argument parsing and conversion, and heap classes.
//
// A method body:
//   PyObject* set_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
//     return py::guard([&] {
//       static constexpr py::Param params[] = {{"sql"}};
//       PyObject* values[1];
//       py::parse_args("set_sql", args, kwargs, params, values);
//       py::ExclusiveUse use(self);
//       std::string sql = py::to_string(values[0], "sql");
//       ...
//       return py::none();
//     });
//   }
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/fork.hpp"
#include "runtime/runtime.hpp"
#include "util/catch_all.hpp"
#include "util/static_tls.hpp"

namespace python_binding::py {

// ---------------------------------------------------------------- references

namespace exit_gate {
// False on a thread other than the finalising one once the interpreter exits.
bool may_use_python() noexcept;
}  // namespace exit_gate

// An owned (strong) reference, or empty.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  // At interpreter exit a daemon thread is ended by a forced unwind that runs
  // this without the interpreter lock: the reference is left to the exiting
  // process then.
  ~Ref() {
    if (object_ != nullptr && exit_gate::may_use_python()) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (a method's return value).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------- errors

// Thrown after a Python exception has been set; the method boundary (guard)
// returns the failure to the interpreter.
struct ErrorAlreadySet {};

// Throws ErrorAlreadySet; the Python error indicator must be set.
[[noreturn]] void throw_error_set();
// A new reference from the C API: throws when it is null (error set).
Ref check(PyObject* new_reference);
// An int status from the C API: throws when it is negative (error set).
int check(int status);

// Sets `type` (PyExc_ValueError, ...) with the message and throws.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Raises the exception instance as it is.
[[noreturn]] void raise_instance(const Ref& exception);

// The class of internal faults: derives from BaseException, not from
// Exception, so that `except Exception` does not swallow a broken invariant.
PyObject* internal_fault_type();

// Run at the end of every method (guard), with the interpreter lock held,
// after the body succeeded or failed: the log bridge waits there until Python
// has handled the records raised before. It may raise (ErrorAlreadySet): what
// a signal handler raised while it waited is then raised by the call.
using CallEndHook = void (*)();
void set_call_end_hook(CallEndHook hook);
// Sets the Python error for memory the system refused (std::bad_alloc) in a
// call; when it leaves none set, the call raises MemoryError.
using OutOfMemoryError = void (*)() noexcept;
void set_out_of_memory_error(OutOfMemoryError set_error);
// For a call that has run the hook's wait itself before it handed something
// out (a read): the end of this call skips the hook, which could otherwise
// raise after the call has taken its rows.
void skip_call_end_hook();

namespace detail {
void set_fault_from(std::exception_ptr fault) noexcept;

// The calling thread's way into a method: true once its thread-local storage
// is made (util::runtime::caller_thread_set_up); else false with the error of
// set_out_of_memory_error set where an exception may still be thrown on the
// thread, MemoryError otherwise.
bool enter_call() noexcept;

// Module calls on this thread that hold the interpreter lock at the moment
// (a GilRelease scope counts none).
KERNEL_STATIC_TLS inline thread_local int t_calls_holding_lock = 0;

// Counts the calling thread's method for its lifetime.
struct CallHoldingLock {
  CallHoldingLock() { ++t_calls_holding_lock; }
  ~CallHoldingLock() { --t_calls_holding_lock; }
  CallHoldingLock(const CallHoldingLock&) = delete;
  CallHoldingLock& operator=(const CallHoldingLock&) = delete;
};

// Runs the call-end hook; gives the call's result (a new reference, or null
// with the error set), or null with what the hook raised, the call's own
// error as its __context__.
PyObject* end_call(PyObject* result);
}  // namespace detail

// True on a thread inside a method of the module that holds the interpreter
// lock: such a thread must not wait for another one that needs the lock.
inline bool call_holds_lock() { return detail::t_calls_holding_lock > 0; }

// The boundary of every method and slot: runs `body` (returning Ref, or int
// for guard_int) and gives the interpreter its result; on a thread refused
// its thread-local storage at its first call, fails unrun (enter_call). A
// Python error already set passes through; std::bad_alloc becomes the error of
// set_out_of_memory_error (MemoryError without one); any other C++
// exception becomes the internal-fault exception. The forced unwind with
// which the interpreter ends a daemon thread at exit passes on (swallowing it
// aborts the process), so these are not noexcept.
template <typename Body>
PyObject* guard(Body&& body) {
  if (!detail::enter_call()) return nullptr;
  detail::CallHoldingLock holding;
  PyObject* result = nullptr;
  try {
    result = std::forward<Body>(body)().release();
  } catch (const ErrorAlreadySet&) {
  } KERNEL_CATCH_ALL {
    detail::set_fault_from(std::current_exception());
  }
  return detail::end_call(result);
}
template <typename Body>
int guard_int(Body&& body) {
  if (!detail::enter_call()) return -1;
  try {
    return std::forward<Body>(body)();
  } catch (const ErrorAlreadySet&) {
    return -1;
  } KERNEL_CATCH_ALL {
    detail::set_fault_from(std::current_exception());
    return -1;
  }
}

// ---------------------------------------------------------------- the interpreter lock

// Every thread on its way into the interpreter lock from outside Python (a
// blocking call that ends, a kernel thread that logs) passes this gate. A
// thread that takes the lock while the interpreter finalises is ended on the
// spot, which aborts the process from inside C++; so once every atexit callback
// has run (they may still wait for such threads), the gate shuts for good and
// the finalising thread waits until no thread is on its way in.
namespace exit_gate {
// Registers the atexit callback once per process, in the main interpreter's
// atexit (a sub-interpreter's runs when it ends, not when the process exits);
// the interpreter lock held. From a sub-interpreter a helper thread registers
// it, this thread's lock released meanwhile. Registered while the atexit
// callbacks run, the callback is never called: the kernel's exit then runs as
// the interpreter lets go of the callbacks, just before the gate shuts.
void register_at_exit();
// Run by the atexit callback after the clean-ups' grace, before the kernel's
// work stops, with the interpreter lock released; it must return by `until`.
using ExitHook = void (*)(std::chrono::steady_clock::time_point until);
void set_before_shut_hook(ExitHook hook);
// False once shut; otherwise call leave() once the lock has been taken. Once
// the interpreter's exit has begun, a thread other than the exiting one is
// held here (see util::runtime::hold_caller_at_exit), but for one that called
// never_hold_this_thread.
bool try_enter();
void never_hold_this_thread();
void leave();
// For a thread that may not take the lock any more: never returns.
[[noreturn]] void park();
}  // namespace exit_gate

// ---------------------------------------------------------------- sub-interpreters

// True in the process's main interpreter; the interpreter lock held.
bool in_main_interpreter();
// Run in the atexit of a sub-interpreter that imported the module, with its
// lock held: it lets go of everything of that interpreter that the module
// keeps beyond it (no thread of the module may keep a thread state of it).
using InterpreterEndHook = void (*)();
void set_interpreter_end_hook(InterpreterEndHook hook);
// In a sub-interpreter, registers the hook's callback in its atexit; in the
// main interpreter, nothing. The interpreter lock held.
void register_interpreter_end();

// Takes the interpreter lock back through the exit gate (parks for good once
// the interpreter is exiting).
void restore_thread(PyThreadState* state);

// Releases the interpreter lock for its lifetime; takes it back at the end,
// also when an exception leaves the scope.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()), calls_(std::exchange(detail::t_calls_holding_lock, 0)) {}
  ~GilRelease() {
    restore_thread(state_);
    detail::t_calls_holding_lock = calls_;
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
  int calls_;
};

// Runs `fn` with the interpreter lock released. `fn` must not touch Python.
template <typename Fn>
decltype(auto) allow_threads(Fn&& fn) {
  GilRelease released;
  util::runtime::CallScope inside;  // the exit waits for the call to leave
  return std::forward<Fn>(fn)();
}

// Destroys what `holder` holds (an optional or a smart pointer) with the
// interpreter lock released: a kernel object's release may wait for threads
// that need the lock to log.
template <typename Holder>
void drop(Holder& holder) {
  if (holder) allow_threads([&] { holder.reset(); });
}

// ---------------------------------------------------------------- values to Python

Ref none();
Ref boolean(bool value);
Ref integer(std::int64_t value);
Ref unsigned_integer(std::uint64_t value);
// A str from UTF-8 (invalid bytes are replaced).
Ref str(std::string_view text);
template <typename T>
Ref optional(const std::optional<T>& value, Ref (*convert)(T)) {
  return value ? convert(*value) : none();
}
Ref optional_str(const std::optional<std::string>& value);
// A new tuple holding the given references.
Ref tuple(std::initializer_list<Ref> items);
// Attribute access, calls and imports that throw on failure. A C++ exception
// that another library's code lets out through Python (from a section where
// it released the interpreter lock) passes on with the lock taken back.
Ref getattr(PyObject* object, const char* name);
Ref call(PyObject* callable, std::initializer_list<Ref> args);
Ref import(const char* module);

// ---------------------------------------------------------------- arguments

// One parameter of a method. Required positional-or-keyword parameters come
// first, then optional ones; keyword-only parameters (`keyword_only`) follow
// the positional ones.
struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

// Parses positional and keyword arguments against `params` with the
// interpreter's own rules (TypeError for a missing, unknown, doubled or
// surplus argument). Each value is a borrowed reference, or nullptr when
// the argument was not given. `function` names the callable in messages.
void parse_args(const char* function, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                std::span<PyObject*> values);
// Refuses any argument (for methods that take none but are called with
// METH_VARARGS | METH_KEYWORDS).
void parse_no_args(const char* function, PyObject* args, PyObject* kwargs);

// True for nullptr (not given) and None.
inline bool is_absent(PyObject* value) { return value == nullptr || value == Py_None; }

// Conversions. Each refuses a value of the wrong type with TypeError
// "argument '{name}' must be {expected}, not {type}" and an integer out of
// range with OverflowError "argument '{name}' is out of range for {type}".
// The `opt_` forms give nullopt for nullptr and None.
std::string to_string(PyObject* value, const char* name);
std::optional<std::string> opt_string(PyObject* value, const char* name);
bool to_bool(PyObject* value, const char* name);  // bool only; an int is refused
std::optional<bool> opt_bool(PyObject* value, const char* name);
std::int64_t to_i64(PyObject* value, const char* name);
std::uint64_t to_u64(PyObject* value, const char* name);
std::optional<std::uint64_t> opt_u64(PyObject* value, const char* name);
std::optional<std::uint32_t> opt_u32(PyObject* value, const char* name);
std::optional<std::uint16_t> opt_u16(PyObject* value, const char* name);
std::optional<double> opt_double(PyObject* value, const char* name);  // float or int
// Any sequence except str and bytes.
std::optional<std::vector<std::string>> opt_string_list(PyObject* value, const char* name);
std::optional<std::vector<std::uint16_t>> opt_u16_list(PyObject* value, const char* name);
// bytes, or any sequence of byte values; str is refused.
std::optional<std::string> opt_bytes(PyObject* value, const char* name);
// A sequence of (name, value) tuples of two str.
std::optional<std::vector<std::pair<std::string, std::string>>> opt_str_pairs(PyObject* value, const char* name);
// A dict of str to str.
std::optional<std::map<std::string, std::string>> opt_str_dict(PyObject* value, const char* name);
// A dict of str to str or None.
std::map<std::string, std::optional<std::string>> to_str_opt_dict(PyObject* value, const char* name);

// ---------------------------------------------------------------- objects and classes

// The use counter of one object: many shared uses or one exclusive use.
// Conflicts are never waited out.
class UseCounter {
 public:
  // RuntimeError "Already mutably borrowed" while an exclusive use is held.
  void acquire_shared();
  void release_shared() { count_.fetch_sub(1, std::memory_order_release); }
  // RuntimeError "Already borrowed" while any other use is held.
  void acquire_exclusive();
  void release_exclusive() { count_.store(0, std::memory_order_release); }

 private:
  static constexpr std::intptr_t kExclusive = -1;
  std::atomic<std::intptr_t> count_{0};
};

// The layout of every instance: the object header, its use counter, the
// process generation that made it and its C++ payload. Payloads hold no
// Python references, so they can be destroyed with the interpreter lock released.
template <typename T>
struct Instance {
  PyObject_HEAD
  UseCounter use;
  std::uint64_t generation;
  T value;
};

template <typename T>
T& payload(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}
template <typename T>
UseCounter& use_counter(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->use;
}
// True in a forked child for an object made in the parent: its payload, and
// what it holds on the service, are the parent's.
template <typename T>
bool inherited(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->generation != util::runtime::fork::generation();
}

// Scoped uses of an object; the constructor raises RuntimeError on a conflict.
template <typename T>
class SharedUse {
 public:
  explicit SharedUse(PyObject* self) : counter_(use_counter<T>(self)), value_(payload<T>(self)) {
    counter_.acquire_shared();
  }
  ~SharedUse() { counter_.release_shared(); }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
  T& operator*() const { return value_; }
  T* operator->() const { return &value_; }

 private:
  UseCounter& counter_;
  T& value_;
};
template <typename T>
class ExclusiveUse {
 public:
  explicit ExclusiveUse(PyObject* self) : counter_(use_counter<T>(self)), value_(payload<T>(self)) {
    counter_.acquire_exclusive();
  }
  ~ExclusiveUse() { counter_.release_exclusive(); }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  T& operator*() const { return value_; }
  T* operator->() const { return &value_; }

 private:
  UseCounter& counter_;
  T& value_;
};

// Builds a heap class from its spec (base object). Throws on failure.
PyObject* make_class(PyType_Spec& spec);

// A new instance of `type` owning `value`. Throws on failure.
template <typename T>
Ref new_instance(PyObject* type, T value) {
  auto* cls = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  PyObject* self = alloc(cls, 0);
  if (self == nullptr) throw_error_set();
  auto* instance = reinterpret_cast<Instance<T>*>(self);
  new (&instance->use) UseCounter();
  instance->generation = util::runtime::fork::generation();
  new (&instance->value) T(std::move(value));
  return Ref::steal(self);
}

// The deallocator of a class whose instances hold a T: destroys the payload
// with the interpreter lock released (releasing the last holder of a run time
// waits for its threads, which may need the lock to log), then frees the
// object and drops the reference instances hold on their heap class. An
// inherited payload is left undestroyed: its release would close the parent's
// objects or wait for the parent's threads.
template <typename T>
void dealloc(PyObject* self) {
  auto* instance = reinterpret_cast<Instance<T>*>(self);
  if (!inherited<T>(self)) {
    GilRelease released;
    instance->value.~T();
  }
  instance->use.~UseCounter();
  PyTypeObject* cls = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(cls, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(cls));
}

// A class object built once per process on first use (with the interpreter
// lock held, so no other thread builds it at the same time).
class LazyClass {
 public:
  explicit LazyClass(PyType_Spec& spec) : spec_(spec) {}
  // Borrowed; throws when the class cannot be built.
  PyObject* get();

 private:
  PyType_Spec& spec_;
  PyObject* type_ = nullptr;
};

}  // namespace python_binding::py
