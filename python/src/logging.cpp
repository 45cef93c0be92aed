// The bridge from the kernel's log events to Python's `logging`.
//
// Records come from any thread, most of them from the run time's workers,
// which hold no Python state. None of them runs Python code: each record is
// queued, and one delivery thread of the bridge hands the records to Python in
// the order they were queued. So
// - no signal handler runs inside the bridge (Python runs them on the main
//   thread only), and what one raises during a call is raised by that call;
// - a handler holds no kernel lock and no kernel thread waits for Python's
//   locks: a handler may call the kernel;
// - the interpreter's exit never waits for a handler beyond its bound.
// The end of every module call waits until the records queued before it have
// been handled (not on the delivery thread itself), so a call's records are
// in Python when it returns. A slow handler holds up the kernel's work once
// kQueueCapacity records wait; a handler that keeps one record longer than
// kStuckHandler is taken to be stuck: nobody waits for it any more, and
// records that find the queue full are dropped until it moves again.
// A level the Python logger does not enable is dropped from a cache before it
// is queued; a record raised on the delivery thread (a handler that calls into
// the kernel) is dropped.
#include "logging.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "binding/py.hpp"
#include "logging/filter.hpp"
#include "logging/setup.hpp"
#include "logging/sink.hpp"
#include "runtime.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fork.hpp"
#include "util/catch_all.hpp"
#include "util/static_tls.hpp"

namespace python_binding::logging {
namespace {

using ::logging::Level;
using Clock = std::chrono::steady_clock;

// Records waiting for Python at most, before a kernel thread that logs waits.
constexpr std::size_t kQueueCapacity = 1024;
// How long a handler may keep one record before it counts as stuck.
constexpr std::chrono::seconds kStuckHandler{1};

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
  }
  return 5;
}

// "a::b::c" -> "a.b.c"
std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

// One record on its way to Python.
struct QueuedRecord {
  Level level;
  std::string target;
  // The message followed by " name=value" for each of the event's own
  // fields, text values quoted.
  std::string text;
};

// The queue between the kernel's threads and the delivery thread. A forked
// child starts with an empty one and starts its own delivery thread.
struct Delivery {
  std::mutex mutex;
  std::condition_variable queued_cv;   // a record was queued, for the delivery thread
  std::condition_variable handled_cv;  // a record was taken or handled, or the queue closed
  std::deque<QueuedRecord> queue;
  std::uint64_t queued = 0;   // records queued so far
  std::uint64_t handled = 0;  // of them, handled by Python
  bool started = false;       // the delivery thread runs
  bool handling = false;      // it holds a record
  bool closed = false;        // the interpreter exits: no record is queued or taken any more
  bool release = false;       // the delivery thread is to let go of its thread state and end
  // When the delivery thread last took or finished a record, or got work
  // while idle: it is stuck once kStuckHandler has passed since.
  Clock::time_point moved;
};

Delivery& delivery() { return util::runtime::fork::per_process<Delivery>(); }

// True on the delivery thread.
KERNEL_STATIC_TLS thread_local bool t_delivering = false;

// Waits, `lock` held, until every record up to `target` has been handled, the
// queue is closed or the delivery is stuck (true), or until `until` (false).
bool wait_handled(Delivery& d, std::unique_lock<std::mutex>& lock, std::uint64_t target, Clock::time_point until) {
  for (;;) {
    if (d.closed || d.handled >= target) return true;
    Clock::time_point stuck_at = d.moved + kStuckHandler;
    Clock::time_point now = Clock::now();
    if (now >= stuck_at) return true;
    if (now >= until) return false;
    d.handled_cv.wait_until(lock, std::min(stuck_at, until));
  }
}

// Well above what a thread's Python state and its bookkeeping take.
constexpr std::size_t kThreadStateRoom = 16 * 1024;

// Asks the delivery thread to let go of its thread state and end; the
// queue's lock held. It says so on handled_cv.
void ask_delivery_to_end(Delivery& d) {
  d.release = true;
  d.queued_cv.notify_all();
}

// The process-wide log sink, installed once. Its Python side (the `logging`
// module, the loggers, the delivery thread's thread state) belongs to the
// interpreter it is attached to; a sub-interpreter that ends detaches it, and
// until an interpreter attaches it again its records are dropped.
class PythonBridge final : public ::logging::Sink {
 public:
  // The installed bridge, which is never released (null before).
  static PythonBridge*& installed() {
    static PythonBridge* bridge = nullptr;
    return bridge;
  }

  // Attaches the bridge to the calling interpreter; its lock held.
  void attach(py::Ref logging_module) {
    logging_module_ = std::move(logging_module);
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    Delivery& d = delivery();
    std::lock_guard lock(d.mutex);
    d.release = false;
    in_main_interpreter_ = py::in_main_interpreter();
    interpreter_ = interpreter;
  }

  bool attached() const {
    std::lock_guard lock(delivery().mutex);
    return interpreter_ != nullptr;
  }

  // In the atexit of a sub-interpreter, its lock held: when the bridge is
  // attached to it, the records queued so far reach it (less, when a handler
  // is stuck), the delivery thread lets go of its thread state, and the
  // bridge lets go of its Python objects; later records are dropped.
  void detach_from_ending_interpreter() {
    Delivery& d = delivery();
    {
      std::lock_guard lock(d.mutex);
      if (interpreter_ != PyInterpreterState_Get()) return;
      interpreter_ = nullptr;
    }
    {
      py::GilRelease released;
      std::unique_lock lock(d.mutex);
      wait_handled(d, lock, d.queued, Clock::time_point::max());
      d.handled += d.queue.size();  // dropped: nobody waits for them
      d.queue.clear();
      // Once the process exits, the delivery thread has let go at the exit's
      // start (close_at_exit) or may not take the lock any more.
      if (!util::runtime::exit_started()) {
        ask_delivery_to_end(d);
        d.handled_cv.wait(lock, [&] { return !d.started; });
      }
    }
    delivery().handled_cv.notify_all();
    clear_cache();
    logging_module_ = py::Ref();
  }

  // At the process's exit, the lock released: a delivery thread that holds a
  // thread state of a sub-interpreter lets go of it by `until`, so that the
  // interpreter's end (the main one's finalisation ends those still there)
  // finds no thread of the module in it.
  void end_sub_interpreter_delivery(Clock::time_point until) {
    Delivery& d = delivery();
    std::unique_lock lock(d.mutex);
    if (interpreter_ == nullptr || in_main_interpreter_) return;
    ask_delivery_to_end(d);
    d.handled_cv.wait_until(lock, until, [&] { return !d.started; });
  }

  // Throws nothing: a record the system refuses memory for is dropped (a
  // span closes in a destructor).
  void write(const ::logging::Record& record) override {
    if (t_delivering) return;
    const Level level = record.event.level;
    const std::string_view target = record.event.target;
    try {
      if (known_disabled(target, level)) return;
      enqueue({level, std::string(target),
               ::logging::CallbackMessageVisitor::text_of(record.event.message, record.own_fields)});
    } KERNEL_CATCH_ALL {
    }
  }

  // Spans reach Python as records of their own, not only as events' context.
  bool takes_span_records() const override { return true; }

  // The cache's lock is held across fork: a forked child finds the cache
  // whole and the lock free. No holder waits for anything meanwhile.
  void hold_across_fork() {
    installed() = this;
    pthread_atfork([] { installed()->cache_mutex_.lock(); }, [] { installed()->cache_mutex_.unlock(); },
                   [] { installed()->cache_mutex_.unlock(); });
  }

  // Called with the interpreter lock held.
  void clear_cache() {
    std::map<std::string, Entry, std::less<>> dropped;
    {
      std::lock_guard lock(cache_mutex_);
      dropped.swap(cache_);
      ++generation_;
    }
    for (auto& [target, entry] : dropped) Py_XDECREF(entry.logger);
  }

  // The delivery thread, as long as the bridge stays attached to its
  // interpreter: it takes the interpreter lock for each record and releases
  // it in between. Once the interpreter exits it takes no more records, and
  // once it finalises it parks where it would take the lock; a handler still
  // running then is ended by the interpreter when it asks for the lock,
  // unwinding through here. Asked to (ask_delivery_to_end), it lets go of its
  // thread state and ends. Its thread state of the main interpreter is kept
  // for good; one of a sub-interpreter only while records wait, for a host
  // may delete the thread states it finds in a sub-interpreter it ends before
  // that interpreter's atexit runs (one web server's module does).
  void deliver() {
    Delivery& d = delivery();
    t_delivering = true;
    py::exit_gate::never_hold_this_thread();  // it hands over the records of the exit's grace
    if (!py::exit_gate::try_enter()) py::exit_gate::park();  // ending would run its thread-exit clean-up in the exit
    py::exit_gate::leave();
    PyThreadState* state = nullptr;
    bool keep_state = false;
    for (;;) {
      QueuedRecord record;
      PyInterpreterState* interpreter = nullptr;
      {
        std::unique_lock lock(d.mutex);
        d.queued_cv.wait(lock, [&] { return d.release || (!d.queue.empty() && !d.closed); });
        if (d.release) break;
        if (state == nullptr) {
          interpreter = interpreter_;
          keep_state = in_main_interpreter_;
        } else {
          record = std::move(d.queue.front());
          d.queue.pop_front();
          d.handling = true;
          d.moved = Clock::now();
        }
      }
      if (state == nullptr) {
        state = new_thread_state(interpreter);
        if (state == nullptr) break;  // refused memory: the next record starts the next thread; or detached
        continue;
      }
      d.handled_cv.notify_all();  // room in the queue
      py::restore_thread(state);
      forward(record);
      bool idle;
      {
        std::lock_guard lock(d.mutex);
        d.handling = false;
        ++d.handled;
        d.moved = Clock::now();
        idle = d.queue.empty();
      }
      d.handled_cv.notify_all();
      if (idle && !keep_state) {
        delete_thread_state(state);
        state = nullptr;
      } else {
        state = PyEval_SaveThread();
      }
    }
    if (state != nullptr) {
      py::restore_thread(state);
      delete_thread_state(state);
    }
    finish_delivery(d);
  }

 private:
  // A thread state of `interpreter` for this thread, or null when the system
  // refuses memory for it or the bridge is detached.
  static PyThreadState* new_thread_state(PyInterpreterState* interpreter) {
    if (interpreter == nullptr) return nullptr;
    if (!py::exit_gate::try_enter()) py::exit_gate::park();
    // CPython 3.11's PyThreadState_New ends the process when its memory is
    // refused: it is called only with memory just freed at hand for it.
    PyThreadState* state = util::runtime::memory_at_hand(kThreadStateRoom) ? PyThreadState_New(interpreter) : nullptr;
    py::exit_gate::leave();
    return state;
  }

  // Deletes this thread's current `state`, letting go of the interpreter
  // lock: deleted on its own thread, which it is bound to.
  static void delete_thread_state(PyThreadState* state) {
    PyThreadState_Clear(state);
    PyEval_SaveThread();
    PyThreadState_Delete(state);
  }

  static void finish_delivery(Delivery& d) {
    {
      std::lock_guard lock(d.mutex);
      d.started = false;
    }
    d.handled_cv.notify_all();
  }

  // The Python logger of a target and its answers to isEnabledFor by level.
  struct Entry {
    PyObject* logger = nullptr;  // strong reference; touched with the interpreter lock held
    std::array<std::int8_t, 6> enabled{-1, -1, -1, -1, -1, -1};  // by Level: -1 unknown, 0 no, 1 yes
  };

  bool known_disabled(std::string_view target, Level level) {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(target);
    return it != cache_.end() && it->second.enabled[static_cast<std::size_t>(level)] == 0;
  }

  // Queues a record, starting the delivery thread when none runs. A thread
  // that holds the interpreter lock, which the delivery thread needs, never
  // waits for room; another waits while the delivery moves.
  void enqueue(QueuedRecord record) {
    Delivery& d = delivery();
    std::unique_lock lock(d.mutex);
    if (d.closed || interpreter_ == nullptr || !start_delivery(d)) return;
    if (d.queue.size() >= kQueueCapacity && !py::call_holds_lock()) {
      util::runtime::BlockingScope waiting;
      for (;;) {
        if (d.closed) return;
        if (d.queue.size() < kQueueCapacity) break;
        Clock::time_point stuck_at = d.moved + kStuckHandler;
        if (Clock::now() >= stuck_at) return;  // dropped
        d.handled_cv.wait_until(lock, stuck_at);
      }
    }
    if (d.queue.empty() && !d.handling) d.moved = Clock::now();
    d.queue.push_back(std::move(record));
    ++d.queued;
    lock.unlock();
    d.queued_cv.notify_one();
  }

  // With the queue's lock held. False when no thread can be started now,
  // its thread-local state included: the record is dropped, and the next one
  // tries again.
  bool start_delivery(Delivery& d) {
    if (d.started) return true;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    int rc = util::runtime::start_thread(
        thread, attr, "qvx-sql-log",
        [](void* bridge) -> void* {
          static_cast<PythonBridge*>(bridge)->deliver();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_detach(thread);
    d.started = true;
    d.moved = Clock::now();
    return true;
  }

  // On the delivery thread, with the interpreter lock held. What escapes the
  // logger (a filter's failure, or a handler's that logging's handleError
  // did not take) goes no further.
  void forward(const QueuedRecord& record) {
    try {
      std::string name = logger_name(record.target);
      int levelno = python_level(record.level);
      py::Ref logger = cached_logger(name, record.target);
      if (is_enabled(logger, record.target, record.level, levelno)) {
        py::Ref make_record = py::getattr(logger.get(), "makeRecord");
        py::Ref log_record = py::call(make_record.get(), {py::str(name), py::integer(levelno), py::none(),
                                                          py::integer(0), py::str(record.text), py::tuple({}),
                                                          py::none()});
        py::Ref handle = py::getattr(logger.get(), "handle");
        py::call(handle.get(), {log_record});
      }
    } KERNEL_CATCH_ALL {
    }
    PyErr_Clear();
  }

  py::Ref cached_logger(const std::string& name, std::string_view target) {
    {
      std::lock_guard lock(cache_mutex_);
      auto it = cache_.find(target);
      if (it != cache_.end() && it->second.logger != nullptr) return py::Ref::borrow(it->second.logger);
    }
    py::Ref get_logger = py::getattr(logging_module_.get(), "getLogger");
    py::Ref logger = py::call(get_logger.get(), {py::str(name)});
    std::lock_guard lock(cache_mutex_);
    Entry& entry = cache_.try_emplace(std::string(target)).first->second;
    if (entry.logger == nullptr) entry.logger = py::Ref(logger).release();
    return logger;
  }

  bool is_enabled(const py::Ref& logger, std::string_view target, Level level, int levelno) {
    std::uint64_t generation;
    {
      std::lock_guard lock(cache_mutex_);
      auto it = cache_.find(target);
      if (it != cache_.end()) {
        std::int8_t known = it->second.enabled[static_cast<std::size_t>(level)];
        if (known >= 0) return known == 1;
      }
      generation = generation_;
    }
    py::Ref is_enabled_for = py::getattr(logger.get(), "isEnabledFor");
    py::Ref answer = py::call(is_enabled_for.get(), {py::integer(levelno)});
    bool enabled = py::check(PyObject_IsTrue(answer.get())) == 1;
    std::lock_guard lock(cache_mutex_);
    // An answer asked before a reset_logging() may be stale: do not keep it.
    if (generation == generation_) {
      cache_.try_emplace(std::string(target)).first->second.enabled[static_cast<std::size_t>(level)] =
          enabled ? 1 : 0;
    }
    return enabled;
  }

  py::Ref logging_module_;  // touched with the interpreter lock held
  // The interpreter attached to, or null; guarded by the queue's lock.
  PyInterpreterState* interpreter_ = nullptr;
  bool in_main_interpreter_ = false;
  std::mutex cache_mutex_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::uint64_t generation_ = 0;
};

enum class LogState { NotInstalled, Installed, Failed };

struct BridgeState {
  std::mutex mutex;
  LogState state = LogState::NotInstalled;
  std::shared_ptr<PythonBridge> bridge;  // set when Installed
};

BridgeState& bridge_state() {
  static auto* state = new BridgeState();
  return *state;
}

// Locks the state mutex without holding the interpreter lock while waiting:
// the holder may need the interpreter lock to finish.
std::unique_lock<std::mutex> lock_state() {
  std::unique_lock lock(bridge_state().mutex, std::try_to_lock);
  if (!lock) {
    py::GilRelease released;
    lock.lock();
  }
  return lock;
}

// The top-level loggers of the kernel's targets. Each gets a NullHandler, as
// a library's loggers should: without one, a program that set up no logging
// would have the kernel's warnings printed by logging's last-resort handler.
constexpr std::array<const char*, 2> kTopLoggers = {"selvandrix.sql.kernel", "selvandrix_sql_kernel"};

// Gives the `logging` module, the top loggers set up; empty when Python
// refused.
py::Ref set_up_loggers() {
  try {
    py::Ref logging_module = py::import("logging");
    py::Ref get_logger = py::getattr(logging_module.get(), "getLogger");
    py::Ref null_handler_type = py::getattr(logging_module.get(), "NullHandler");
    for (const char* name : kTopLoggers) {
      py::Ref logger = py::call(get_logger.get(), {py::str(name)});
      py::Ref add_handler = py::getattr(logger.get(), "addHandler");
      py::call(add_handler.get(), {py::call(null_handler_type.get(), {})});
    }
    return logging_module;
  } catch (const py::ErrorAlreadySet&) {
    PyErr_Clear();
    return py::Ref();
  }
}

// At the interpreter's exit, before the kernel's work stops: the records queued so far
// get until `until` (less, when a handler is stuck); then the queue closes and
// what is left in it is dropped.
void close_at_exit(Clock::time_point until) {
  Delivery& d = delivery();
  {
    std::unique_lock lock(d.mutex);
    wait_handled(d, lock, d.queued, until);
    d.closed = true;
    d.queue.clear();
  }
  d.handled_cv.notify_all();
  if (PythonBridge* bridge = PythonBridge::installed()) bridge->end_sub_interpreter_delivery(until);
}

// The end of a sub-interpreter, its lock held.
void detach_at_interpreter_end() {
  std::shared_ptr<PythonBridge> bridge;
  {
    auto lock = lock_state();
    if (bridge_state().state == LogState::Installed) bridge = bridge_state().bridge;
  }
  if (bridge) bridge->detach_from_ending_interpreter();
}

}  // namespace

void wait_for_queued_records() {
  if (t_delivering) return;  // the handler's records come after its own
  Delivery& d = delivery();
  std::uint64_t target;
  {
    std::lock_guard lock(d.mutex);
    if (d.closed || d.handled >= d.queued) return;
    target = d.queued;
  }
  for (;;) {
    bool settled;
    {
      py::GilRelease released;
      std::unique_lock lock(d.mutex);
      settled = wait_handled(d, lock, target, Clock::now() + runtime::kSignalCheckInterval);
    }
    if (settled) return;
    if (PyErr_CheckSignals() < 0) py::throw_error_set();
  }
}

bool init_logging() {
  auto lock = lock_state();
  BridgeState& state = bridge_state();
  if (state.state == LogState::Failed) return false;
  // Once installed, the bridge stays the process's log sink; an interpreter
  // that imports after the one it was attached to has ended attaches it anew.
  if (state.state == LogState::Installed && state.bridge->attached()) return false;
  py::Ref logging_module = set_up_loggers();
  if (state.state == LogState::Installed) {
    if (!logging_module) return false;
    state.bridge->attach(std::move(logging_module));
    return true;
  }
  auto bridge = std::make_shared<PythonBridge>();
  if (logging_module) bridge->attach(std::move(logging_module));
  // Every level of every target passes; the Python loggers' levels decide.
  if (!bridge->attached() ||
      !::logging::install_sink(::logging::Filter::parse_lossy("trace,selvandrix::sql::kernel=trace"), bridge)) {
    state.state = LogState::Failed;
    return false;
  }
  bridge->hold_across_fork();
  py::set_call_end_hook(&wait_for_queued_records);
  py::exit_gate::set_before_shut_hook(&close_at_exit);
  py::set_interpreter_end_hook(&detach_at_interpreter_end);
  state.bridge = std::move(bridge);
  state.state = LogState::Installed;
  return true;
}

void reset_logging() {
  std::shared_ptr<PythonBridge> bridge;
  {
    auto lock = lock_state();
    if (bridge_state().state == LogState::Installed) bridge = bridge_state().bridge;
  }
  if (bridge) bridge->clear_cache();
}

}  // namespace python_binding::logging
