// The bridge from the kernel's log events to Python's `logging`.
//
// Records come from any thread, most of them from the run time's workers,
// which hold no Python state. Three rules keep those threads safe:
// - a level the Python logger does not enable is dropped from a cache
//   without taking the interpreter lock;
// - once the interpreter starts to shut down (an atexit callback), records
//   are dropped: a foreign thread taking the lock during finalisation would
//   hang or be killed;
// - a record raised while this thread is already forwarding one (a Python
//   handler that calls into the kernel) is dropped.
#include "logging.hpp"

#include <pthread.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "binding/py.hpp"
#include "logging/filter.hpp"
#include "logging/setup.hpp"
#include "logging/sink.hpp"
#include "util/catch_all.hpp"

namespace python_binding::logging {
namespace {

using ::logging::Level;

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

thread_local bool t_forwarding = false;

class PythonBridge final : public ::logging::Sink {
 public:
  explicit PythonBridge(py::Ref logging_module) : logging_module_(std::move(logging_module)) {}

  void write(const ::logging::Record& record) override {
    if (t_forwarding) return;
    const Level level = record.event.level;
    const std::string_view target = record.event.target;
    if (known_disabled(target, level)) return;
    if (!py::exit_gate::try_enter()) return;
    t_forwarding = true;
    PyGILState_STATE gil = PyGILState_Ensure();
    forward(record, level, target);
    PyGILState_Release(gil);
    t_forwarding = false;
    py::exit_gate::leave();
  }

  // Spans reach Python as records of their own, not only as events' context.
  bool takes_span_records() const override { return true; }

  // The cache's lock is held across fork: a forked child finds the cache
  // whole and the lock free. No holder waits for anything meanwhile.
  void hold_across_fork() {
    forking() = this;
    pthread_atfork([] { forking()->cache_mutex_.lock(); }, [] { forking()->cache_mutex_.unlock(); },
                   [] { forking()->cache_mutex_.unlock(); });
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

 private:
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

  // With the interpreter lock held. A Python error pending on this thread is
  // kept; errors raised here go no further.
  void forward(const ::logging::Record& record, Level level, std::string_view target) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      std::string name = logger_name(target);
      int levelno = python_level(level);
      py::Ref logger = cached_logger(name, target);
      if (is_enabled(logger, target, level, levelno)) {
        // The message followed by " name=value" for each of the event's own
        // fields, text values quoted.
        std::string text = ::logging::CallbackMessageVisitor::text_of(record.event.message, record.own_fields);
        py::Ref make_record = py::getattr(logger.get(), "makeRecord");
        py::Ref log_record = py::call(make_record.get(), {py::str(name), py::integer(levelno), py::none(),
                                                          py::integer(0), py::str(text), py::tuple({}), py::none()});
        py::Ref handle = py::getattr(logger.get(), "handle");
        py::call(handle.get(), {log_record});
      }
    } KERNEL_CATCH_ALL {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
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

  // The installed bridge, which is never released.
  static PythonBridge*& forking() {
    static PythonBridge* bridge = nullptr;
    return bridge;
  }

  const py::Ref logging_module_;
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

std::shared_ptr<PythonBridge> create_bridge() {
  try {
    auto bridge = std::make_shared<PythonBridge>(py::import("logging"));
    return bridge;
  } catch (const py::ErrorAlreadySet&) {
    PyErr_Clear();
    return nullptr;
  }
}

}  // namespace

bool init_logging() {
  auto lock = lock_state();
  BridgeState& state = bridge_state();
  if (state.state != LogState::NotInstalled) return false;
  auto bridge = create_bridge();
  // Every level of every target passes; the Python loggers' levels decide.
  if (!bridge || !::logging::install_sink(::logging::Filter::parse_lossy("trace,selvandrix::sql::kernel=trace"), bridge)) {
    state.state = LogState::Failed;
    return false;
  }
  bridge->hold_across_fork();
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
