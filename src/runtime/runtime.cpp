#include "runtime/runtime.hpp"

#include <cxxabi.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/sink.hpp"
#include "runtime/exit.hpp"
#include "runtime/fork.hpp"
#include "util/static_tls.hpp"
#include "util/thread_slot.hpp"
#include "util/time.hpp"

// glibc's entry that gives the calling thread's block of a library's
// thread-local storage, making it on first use.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace util::runtime {
namespace detail {

// One pool of threads taking tasks from one queue. At most `concurrency`
// threads run tasks at a time, not counting threads blocked inside a
// BlockingScope: when one blocks, another thread (woken or made) takes over
// the queue. Threads beyond `min_threads` retire after `keep_alive` idle.
// A task that a run-time thread waits for leaves the queue for a thread of its
// own (expedite), beyond the caps: a waiter never depends on a place of the
// pool that other waiters may hold for ever. A task that needs a new thread
// that cannot be started is refused: it ends with ResourceExhausted.
class Scheduler {
 public:
  struct Options {
    std::string thread_name;
    std::size_t stack_size = 0;
    std::size_t concurrency = 1;
    std::size_t min_threads = 0;
    std::size_t max_threads = 1;
    bool compensates = true;  // false: blocked threads keep their slot
    std::chrono::milliseconds keep_alive{10'000};
  };

  Scheduler(Core& core, Options options) : core_(core), options_(std::move(options)) {}

  Status start_min_threads();
  void submit(Task task);
  void expedite(const TaskStateBase& state);
  void enter_blocking();
  void leave_blocking();
  bool compensates() const { return options_.compensates; }
  // Stops taking tasks and wakes idle threads; gives back the queued tasks.
  std::list<Task> close();
  // Waits until every thread has left; false when the deadline came first.
  bool wait_exited(std::optional<Clock::time_point> deadline);
  void run_thread(std::optional<Task> first);

 private:
  struct Parker {
    std::condition_variable wake;
    bool signalled = false;
    std::optional<Task> handed;  // an expedited task, counted as running already
  };

  // Each gives 0 or the error number of a thread start that failed.
  int dispatch_locked();
  int start_thread_locked(std::optional<Task>& first);
  void run_task(Task& task);
  void refuse(Task task, int error_number) const;
  void refuse(Task task, std::string reason) const noexcept;

  Core& core_;
  const Options options_;
  std::mutex mutex_;
  std::condition_variable exited_;
  std::list<Task> queue_;  // a list: an expedited task leaves from its middle
  std::vector<Parker*> parked_;
  std::size_t threads_ = 0;  // alive
  std::size_t running_ = 0;  // running a task and not blocked
  std::size_t waking_ = 0;   // woken or starting, not yet looking at the queue
  bool closed_ = false;
};

// The tasks submitted to a run time and not yet ended.
class TaskCount {
 public:
  // Held by a task from its submission until it is gone.
  class Held {
   public:
    explicit Held(TaskCount& count) : count_(&count) { count.add(); }
    Held(Held&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (count_) count_->remove();
    }

   private:
    TaskCount* count_;
  };

  std::size_t value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_zero(std::stop_token stop, Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return condition_wait_until(zero_, lock, std::move(stop), deadline, [this] { return count_ == 0; });
  }

 private:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable_any zero_;
  std::size_t count_ = 0;
};

// The clean-up tasks of every run time of the process (see Handle::spawn_cleanup).
// A forked child starts from none: the parent's clean-ups are the parent's.
struct ProcessCleanups {
  TaskCount count;
};

TaskCount& process_cleanups() { return fork::per_process<ProcessCleanups>().count; }

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(RuntimeFlavor flavor, Scheduler::Options workers, Scheduler::Options blocking)
      : flavor(flavor), workers(*this, std::move(workers)), blocking(*this, std::move(blocking)) {}

  bool shutdown(std::optional<Clock::time_point> deadline);
  // Built before this process forked: its threads are in the parent.
  bool inherited() const { return generation != fork::generation(); }

  const RuntimeFlavor flavor;
  const std::uint64_t generation = fork::generation();
  TaskCount cleanups;  // the spawn_cleanup tasks among those in flight
  std::stop_source stop;  // requested at shutdown; every running task's token follows it
  std::atomic<bool> closed{false};
  TaskCount in_flight;  // before the pools: their queued tasks still count when they go
  Scheduler workers;
  Scheduler blocking;
  std::shared_ptr<Core> kept;  // a forked child's copy refers to itself: never destroyed
};

namespace {

struct ThreadContext {
  Scheduler* pool = nullptr;       // the pool this thread belongs to
  std::shared_ptr<Core> current;   // the run time current on this thread
  bool blocking = false;           // inside a BlockingScope
};

struct ThreadContextTag;
using ThreadContextSlot = util::ThreadSlot<ThreadContext, ThreadContextTag>;
ThreadContext& thread_context() noexcept { return ThreadContextSlot::get(); }

// Keeps a value the compiler would otherwise drop.
inline void keep(const void* value) { asm volatile("" : : "r"(value) : "memory"); }

struct ThreadStart {
  std::shared_ptr<Core> core;
  Scheduler* pool;
  std::optional<Task> first;  // an expedited task, run before the queue's
};

// Runs once the thread's set-up has passed; `arg` is the thread's own.
KERNEL_FORCED_UNWIND_PASSES void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  thread_context().pool = start->pool;
  thread_context().current = start->core;
  try {
    start->pool->run_thread(std::move(start->first));
  } catch (abi::__forced_unwind&) {
    end_thread();  // ended by its host: a join at exit still waits for its end
    throw;
  }
  end_thread();  // a thread's end runs the libraries' own thread clean-up
  thread_context().current.reset();
  thread_context().pool = nullptr;
  return nullptr;  // `start` drops the last reference to the core here, if it is the last
}

}  // namespace

// ResourceExhausted when the system is out of threads or memory, else (a
// setting it refuses) Internal.
kernel_error::Error thread_refused(const std::string& name, int error_number) {
  bool exhausted = error_number == EAGAIN || error_number == ENOMEM;
  return kernel_error::Error::new_(exhausted ? kernel_error::ErrorCode::ResourceExhausted : kernel_error::ErrorCode::Internal)
      .format("failed to start thread \"{}\": {}", name, std::strerror(error_number));
}

Status Scheduler::start_min_threads() {
  std::lock_guard lock(mutex_);
  while (threads_ < options_.min_threads) {
    std::optional<Task> none;
    if (int rc = start_thread_locked(none); rc != 0) return Err(thread_refused(options_.thread_name, rc));
    ++waking_;
  }
  return {};
}

// The new thread runs `first` (taken from it on success) before it turns to the queue.
// Memory refused for the start, or for the thread's thread-local state, is
// ENOMEM: nothing here throws.
int Scheduler::start_thread_locked(std::optional<Task>& first) {
  if (fault_points::take(fault_points::Point::ThreadStart)) return EAGAIN;
  std::unique_ptr<ThreadStart> start;
  try {
    // Room for every thread to park: a parking thread never allocates.
    parked_.reserve(threads_ + 1);
    start.reset(new ThreadStart{core_.shared_from_this(), this, std::nullopt});
  } KERNEL_CATCH_ALL {
    return ENOMEM;
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  // Joinable: whoever must know that a thread's end is over joins it.
  int rc = 0;
  if (options_.stack_size != 0) rc = pthread_attr_setstacksize(&attr, options_.stack_size);
  if (rc == 0) {
    if (first) {
      start->first.emplace(std::move(*first));
      first.reset();
    }
    pthread_t thread;
    rc = start_thread(thread, attr, options_.thread_name.c_str(), thread_main, start.get());
    if (rc == 0) start.release();  // the thread's now
    else if (start->first) first.emplace(std::move(*start->first));  // back to the caller
  }
  pthread_attr_destroy(&attr);
  if (rc == 0) ++threads_;
  return rc;
}

void Scheduler::refuse(Task task, int error_number) const {
  std::string reason;
  try {
    reason = thread_refused(options_.thread_name, error_number).message_text;
  } KERNEL_CATCH_ALL {
    // Out of memory for the text too: the readers say so without it.
  }
  refuse(std::move(task), std::move(reason));
}

void Scheduler::refuse(Task task, std::string reason) const noexcept {
  task.body = nullptr;  // the callable goes before anyone sees the outcome
  task.state->refuse_if_pending(std::move(reason));
}

void Scheduler::submit(Task task) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // `task` is cancelled as it goes
  }
  try {
    queue_.push_back(std::move(task));  // leaves `task` as it was when it throws
  } KERNEL_CATCH_ALL {
    lock.unlock();
    task.body = nullptr;
    refuse_unqueued(*task.state);
    return;
  }
  if (int rc = dispatch_locked(); rc != 0) {
    // The task needed the thread that could not be started.
    Task refused = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    refuse(std::move(refused), rc);
  }
}

void Scheduler::expedite(const TaskStateBase& state) {
  std::unique_lock lock(mutex_);
  std::size_t position = 0;
  auto queued = queue_.begin();
  for (; queued != queue_.end() && queued->state.get() != &state; ++queued) ++position;
  if (queued == queue_.end()) return;  // taken by a thread already, or cancelled
  // Each thread on its way takes a task from the front as it arrives.
  if (position < waking_) return;
  std::optional<Task> task;
  task.emplace(std::move(*queued));
  queue_.erase(queued);
  if (!parked_.empty()) {
    Parker* parker = parked_.back();
    parked_.pop_back();
    parker->handed.emplace(std::move(*task));
    parker->signalled = true;
    parker->wake.notify_one();
  } else if (int rc = start_thread_locked(task); rc != 0) {
    lock.unlock();
    refuse(std::move(*task), rc);
    return;
  }
  ++running_;  // may exceed the concurrency until this task ends
}

// Makes sure enough threads are on their way to the queue.
int Scheduler::dispatch_locked() {
  if (closed_) return 0;
  std::size_t free_slots = options_.concurrency > running_ ? options_.concurrency - running_ : 0;
  std::size_t wanted = std::min(queue_.size(), free_slots);
  while (waking_ < wanted) {
    if (!parked_.empty()) {
      Parker* parker = parked_.back();
      parked_.pop_back();
      parker->signalled = true;
      parker->wake.notify_one();
    } else if (threads_ >= options_.max_threads) {
      return 0;  // the queue waits for a running thread
    } else {
      std::optional<Task> none;
      if (int rc = start_thread_locked(none); rc != 0) return rc;
    }
    ++waking_;
  }
  return 0;
}

void Scheduler::enter_blocking() {
  std::lock_guard lock(mutex_);
  --running_;
  dispatch_locked();
}

void Scheduler::leave_blocking() {
  std::lock_guard lock(mutex_);
  ++running_;  // may exceed the concurrency until this task ends
}

void Scheduler::run_task(Task& task) {
  if (core_.stop.stop_requested() || !task.state->try_start()) return;
  TaskStateBase& state = *task.state;
  std::stop_callback follow_shutdown(core_.stop.get_token(), [&state] { state.stop_source.request_stop(); });
  task.body();  // throws nothing: a task's fault is its outcome
}

KERNEL_FORCED_UNWIND_PASSES void Scheduler::run_thread(std::optional<Task> first) {
  std::unique_lock lock(mutex_);
  if (!first) --waking_;  // an expedited task's thread was counted as running
  // Woken or started for the queue: takes its front task even when threads
  // leaving a block filled the concurrency meanwhile (expedite counts on it).
  bool dispatched = !first.has_value();
  for (;;) {
    std::optional<Task> task;
    bool arrived = std::exchange(dispatched, false);
    if (first) {
      task.emplace(std::move(*first));
      first.reset();
    } else if (!queue_.empty() &&
               (arrived || (running_ < options_.concurrency && threads_ <= options_.max_threads))) {
      task.emplace(std::move(queue_.front()));
      queue_.pop_front();
      ++running_;
      dispatch_locked();  // a thread that cannot be started leaves the queue to the running ones
    }
    if (task) {
      lock.unlock();
      try {
        run_task(*task);
      } catch (abi::__forced_unwind&) {
        // The host ends this thread from inside the task: the pool counts it
        // gone, and the queue gets another thread.
        task.reset();
        lock.lock();
        --running_;
        if (--threads_ == 0) exited_.notify_all();
        dispatch_locked();
        throw;
      }
      task.reset();  // released outside the lock
      lock.lock();
      --running_;
      continue;
    }
    if (closed_) break;
    if (threads_ > options_.max_threads) {
      // Made beyond the cap for an expedited task: the queue is left to the
      // pool's own threads, one of which may be parked.
      dispatch_locked();
      break;
    }
    Parker parker;
    parked_.push_back(&parker);
    bool woken = parker.wake.wait_for(lock, options_.keep_alive, [&] { return parker.signalled; });
    if (woken) {
      if (parker.handed) {
        first.emplace(std::move(*parker.handed));
      } else {
        --waking_;
        dispatched = true;
      }
      continue;
    }
    std::erase(parked_, &parker);
    if (threads_ > options_.min_threads) break;  // retire
  }
  if (--threads_ == 0) exited_.notify_all();
}

std::list<Task> Scheduler::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Parker* parker : parked_) {
    parker->signalled = true;
    parker->wake.notify_one();
    ++waking_;
  }
  parked_.clear();
  return std::exchange(queue_, {});
}

bool Scheduler::wait_exited(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto all_gone = [&] { return threads_ == 0; };
  if (!deadline) {
    exited_.wait(lock, all_gone);
    return true;
  }
  return exited_.wait_until(lock, *deadline, all_gone);
}

bool Core::shutdown(std::optional<Clock::time_point> deadline) {
  closed = true;
  std::list<Task> queued = workers.close();
  std::list<Task> queued_blocking = blocking.close();
  stop.request_stop();
  queued.clear();  // cancels them
  queued_blocking.clear();
  if (thread_context().pool == &workers || thread_context().pool == &blocking) return false;  // cannot wait for itself
  BlockingScope waiting;  // when another run time's thread waits here
  return workers.wait_exited(deadline) && blocking.wait_exited(deadline) && join_ended_threads(deadline);
}

bool shutdown_core(Core& core, std::optional<Clock::time_point> deadline) { return core.shutdown(deadline); }

void submit(Core& core, bool blocking_pool, Task task) {
  if (core.inherited()) return;  // no thread of the parent's run time runs here: `task` is cancelled as it goes
  // The count drops when the body goes: after the task ran and set its
  // outcome, or when it is cancelled unrun.
  try {
    task.body = [body = std::move(task.body), held = TaskCount::Held(core.in_flight)]() mutable { body(); };
  } KERNEL_CATCH_ALL {
    task.body = nullptr;
    refuse_unqueued(*task.state);
    return;
  }
  Scheduler& pool = blocking_pool ? core.blocking : core.workers;
  task.state->set_queue(core.weak_from_this(), &pool);
  pool.submit(std::move(task));
}

Status check_can_block() {
  Scheduler* pool = thread_context().pool;
  if (pool != nullptr && !pool->compensates())
    return Err(kernel_error::Error::internal().message(
        "can call blocking only when running on the multi-threaded runtime"));
  return {};
}

BlockOnScope::BlockOnScope(const Handle& handle)
    : previous_(std::exchange(thread_context().current, handle.core())) {}

BlockOnScope::~BlockOnScope() { thread_context().current = std::move(previous_); }

void refuse_unqueued(TaskStateBase& state) noexcept {
  std::string reason;
  try {
    reason = fault_error(std::current_exception(), "queueing a task").message_text;
  } KERNEL_CATCH_ALL {
  }
  state.refuse_if_pending(std::move(reason));
}

bool TaskStateBase::try_start() {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Pending) return false;
  phase_ = Phase::Running;
  return true;
}

bool TaskStateBase::cancel_if_pending() { return finish_unrun(JoinError{}); }

void TaskStateBase::refuse_if_pending(std::string reason) {
  finish_unrun(JoinError{JoinError::Kind::Refused, nullptr, std::move(reason)});
}

bool TaskStateBase::finish_unrun(JoinError error) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Pending) return false;
    store_unrun(std::move(error));
    phase_ = Phase::Done;
    done_.notify_all();
  }
  run_done_hook();
  return true;
}

bool TaskStateBase::is_done() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Done;
}

void TaskStateBase::expedite() const {
  if (thread_context().pool == nullptr || queue_ == nullptr || is_done()) return;
  if (auto owner = owner_.lock()) queue_->expedite(*this);
}

bool TaskStateBase::wait(std::stop_token stop, std::optional<Clock::time_point> deadline) const {
  expedite();
  std::unique_lock lock(mutex_);
  auto done = [this] { return phase_ == Phase::Done; };
  if (deadline) return condition_wait_until(done_, lock, std::move(stop), *deadline, done);
  return condition_wait(done_, lock, std::move(stop), done);
}

void TaskStateBase::run_done_hook() {
  // Only the completing thread gets here, once; the hook was set before scheduling.
  // Hooks throw nothing; this one guard keeps a thread's loop clear of any.
  try {
    if (auto hook = std::move(done_hook_)) hook();
  } KERNEL_CATCH_ALL {
  }
}

}  // namespace detail

BlockingScope::BlockingScope() {
  auto& context = detail::thread_context();
  if (context.pool == nullptr || context.blocking || !context.pool->compensates()) return;
  context.blocking = true;
  pool_ = context.pool;
  pool_->enter_blocking();
}

BlockingScope::~BlockingScope() {
  if (pool_ == nullptr) return;
  pool_->leave_blocking();
  detail::thread_context().blocking = false;
}

bool sleep_for(Clock::duration duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  condition_wait_until(cv, lock, stop, util::time::saturating_add(Clock::now(), duration), [] { return false; });
  return !stop.stop_requested();
}

Status Handle::check_owned(std::string_view what) const {
  if (core_->inherited()) return Err(fork::inherited_error(what));
  return {};
}

Result<Handle> Handle::try_current() {
  if (!detail::thread_context().current)
    return Err(kernel_error::Error::internal().message("no asynchronous run time is current on this thread"));
  return Handle(detail::thread_context().current);
}

RuntimeFlavor Handle::flavor() const { return core_->flavor; }

bool Handle::is_shutdown() const { return core_->closed; }

std::size_t Handle::tasks_in_flight() const { return core_->in_flight.value(); }

bool Handle::wait_idle(Clock::time_point deadline, std::stop_token stop) const {
  if (core_->inherited()) return false;
  if (detail::thread_context().pool == &core_->workers || detail::thread_context().pool == &core_->blocking) return false;
  return core_->in_flight.wait_zero(std::move(stop), deadline);
}

std::stop_token Handle::shutdown_token() const { return core_->stop.get_token(); }

bool is_inside_runtime() { return detail::thread_context().current != nullptr; }

std::size_t usable_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// glibc's allocation for a library's block: malloc aligns up to 16 bytes
// itself, a larger alignment is made inside a larger allocation.
std::size_t tls_block_request(const dl_phdr_info& info) {
  for (std::size_t i = 0; i < info.dlpi_phnum; ++i) {
    const auto& header = info.dlpi_phdr[i];
    if (header.p_type == PT_TLS) return header.p_memsz + (header.p_align > 16 ? header.p_align : 0);
  }
  return 0;
}

}  // namespace

bool set_up_thread_locals() noexcept {
  // The kernel's own thread-local objects are initial-exec: they come with
  // the thread. Other libraries' blocks are made here from memory taken
  // first: each block's probe, the size glibc asks for it, is freed just
  // before that block is made, and malloc hands a chunk this thread just
  // freed back to it (small ones from the thread's own cache), so that other
  // threads have next to no moment to take it in between.
  struct Unmade {
    std::array<TlsIndex, 64> modules;
    std::array<std::size_t, 64> sizes;
    std::array<void*, 64> probes;
    std::size_t count = 0;
  } unmade;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& found = *static_cast<Unmade*>(data);
        if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr && found.count < found.modules.size()) {
          found.modules[found.count] = TlsIndex{info->dlpi_tls_modid, 0};
          found.sizes[found.count++] = tls_block_request(*info);
        }
        return 0;
      },
      &unmade);
  for (std::size_t i = 0; i < unmade.count; ++i) {
    unmade.probes[i] = std::malloc(std::max<std::size_t>(unmade.sizes[i], 1));
    if (unmade.probes[i] == nullptr) {
      while (i > 0) std::free(unmade.probes[--i]);
      return false;
    }
    detail::keep(unmade.probes[i]);  // made, not folded away
  }
  for (std::size_t i = 0; i < unmade.count; ++i) {
    std::free(unmade.probes[i]);
    detail::keep(__tls_get_addr(&unmade.modules[i]));
  }
  // The kernel's own thread-local objects end with the thread through keys:
  // a slot that cannot be set fails the start instead of the process.
  if (detail::ThreadContextSlot::made() == nullptr) return false;
  if (!logging::make_thread_span_slot()) return false;
  return true;
}

namespace {
KERNEL_STATIC_TLS thread_local bool t_caller_thread_set_up = false;
}  // namespace

bool caller_thread_set_up() noexcept {
  if (!t_caller_thread_set_up) t_caller_thread_set_up = set_up_thread_locals();
  return t_caller_thread_set_up;
}

bool thread_can_throw() noexcept {
  // The library that holds the exception state: the C++ run time's, or this
  // one when that is linked in.
  struct Holder {
    std::uintptr_t function = reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals);
    bool made = false;
  } holder;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& found = *static_cast<Holder*>(data);
        for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          std::uintptr_t from = info->dlpi_addr + header.p_vaddr;
          if (header.p_type != PT_LOAD || found.function < from || found.function - from >= header.p_memsz) continue;
          found.made = info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr;
          return 1;
        }
        return 0;
      },
      &holder);
  return holder.made;
}

bool memory_at_hand(std::size_t bytes) noexcept {
  void* room = std::malloc(bytes);
  if (room == nullptr) return false;
  detail::keep(room);  // made, not folded away
  std::free(room);
  return true;
}

namespace {

// What a starting thread needs until its set-up is decided; the starter's.
struct Launch {
  const char* name;
  void* (*body)(void*);
  void* arg;
  std::mutex mutex;
  std::condition_variable decided;
  int outcome = 0;  // 1 set up, -1 given up
};

constexpr const char* kStartingThreadName = "kernel-starting";

void* launched(void* arg) {
  auto& launch = *static_cast<Launch*>(arg);
  // Named for its work only once it is set up: until then the name says that
  // a refusal on this thread came while it made its thread-local storage.
  pthread_setname_np(pthread_self(), kStartingThreadName);
  bool set_up = !fault_points::take(fault_points::Point::ThreadSetUp) && set_up_thread_locals();
  if (set_up) pthread_setname_np(pthread_self(), launch.name);
  void* (*body)(void*) = launch.body;
  void* body_arg = launch.arg;
  {
    std::lock_guard lock(launch.mutex);
    launch.outcome = set_up ? 1 : -1;
    launch.decided.notify_one();
  }  // `launch` may be gone from here on
  return set_up ? body(body_arg) : nullptr;
}

}  // namespace

int start_thread(pthread_t& thread, const pthread_attr_t& attr, const char* name, void* (*body)(void*),
                 void* arg) noexcept {
  Launch launch{name, body, arg};
  if (int rc = pthread_create(&thread, &attr, launched, &launch); rc != 0) return rc;
  {
    std::unique_lock waiting(launch.mutex);
    launch.decided.wait(waiting, [&] { return launch.outcome != 0; });
  }
  if (launch.outcome > 0) return 0;
  // Never counted as started: the thread only returns.
  pthread_join(thread, nullptr);
  return ENOMEM;
}

Result<std::shared_ptr<Runtime>> Runtime::create(RuntimeOptions options) try {
  std::string name = options.thread_name.substr(0, 15);  // the kernel's limit for thread names
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = usable_processors();
  std::size_t max_blocking = std::max<std::size_t>(1, options.max_blocking_threads);
  bool single = options.flavor == RuntimeFlavor::CurrentThread;
  if (single) workers = 1;
  detail::Scheduler::Options worker_options{
      .thread_name = name,
      .stack_size = options.stack_size,
      .concurrency = workers,
      .min_threads = workers,
      .max_threads = single ? 1 : workers + max_blocking,
      .compensates = !single,
      .keep_alive = options.thread_keep_alive,
  };
  detail::Scheduler::Options blocking_options{
      .thread_name = name,
      .stack_size = options.stack_size,
      .concurrency = max_blocking,
      .min_threads = 0,
      .max_threads = max_blocking,
      .compensates = true,
      .keep_alive = options.thread_keep_alive,
  };
  auto core = std::make_shared<detail::Core>(options.flavor, std::move(worker_options),
                                             std::move(blocking_options));
  auto runtime = std::make_shared<Runtime>(core);  // before any thread: nothing to undo when it throws
  if (auto registered = detail::register_core(core); !registered) return Err(std::move(registered).error());
  if (auto started = core->workers.start_min_threads(); !started) {
    core->shutdown(std::nullopt);
    return Err(std::move(started).error());
  }
  return runtime;
} KERNEL_CATCH_ALL {
  return Err(fault_error(std::current_exception(), "building a run time"));
}

std::shared_ptr<void> detail::count_cleanup(const std::shared_ptr<Core>& core) {
  if (core->inherited()) return nullptr;  // its tasks are cancelled unrun
  struct Counted {
    std::shared_ptr<Core> core;
    TaskCount::Held of_core;
    TaskCount::Held of_process;
  };
  return std::make_shared<Counted>(
      Counted{core, TaskCount::Held(core->cleanups), TaskCount::Held(process_cleanups())});
}

CleanupGroup::CleanupGroup() : count_(std::make_shared<detail::TaskCount>()) {}

std::shared_ptr<void> CleanupGroup::hold() const {
  struct Counted {
    std::shared_ptr<detail::TaskCount> count;
    detail::TaskCount::Held held;
  };
  return std::make_shared<Counted>(Counted{count_, detail::TaskCount::Held(*count_)});
}

bool CleanupGroup::wait_idle(Clock::time_point deadline, std::stop_token stop) const {
  return count_->wait_zero(std::move(stop), deadline);
}

kernel_error::Error unrun_error(const JoinError& error, std::string_view dropped) {
  if (error.is_refused()) {
    if (error.reason.empty()) return out_of_memory("starting a task");
    return kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted).message(error.reason);
  }
  if (error.is_fault() && is_out_of_memory(error.fault)) return fault_error(error.fault, "running a task");
  // Its run time was stopped by the exit.
  if (error.is_cancelled() && exit_started()) return exiting_error();
  return kernel_error::Error::internal().message(dropped);
}

bool wait_for_cleanups(Clock::duration limit) {
  BlockingScope waiting;
  return detail::process_cleanups().wait_zero({}, util::time::saturating_add(Clock::now(), limit));
}

Runtime::~Runtime() {
  // A forked child has none of its threads: nothing to stop or wait for, and
  // the core, whose locks and conditions they may hold, is never destroyed.
  if (core_->inherited()) {
    detail::Core& core = *core_;
    core.kept = std::move(core_);  // no allocation: nothing may throw here
    return;
  }
  // Clean-up under way gets its grace before the tasks are stopped; one of the
  // run time's own threads cannot wait for work that may need it. Once the
  // process exits, every wait ends with the exit's grace.
  auto exiting = detail::exit_deadline();
  if (detail::thread_context().pool != &core_->workers && detail::thread_context().pool != &core_->blocking) {
    BlockingScope waiting;
    core_->cleanups.wait_zero({}, exiting.value_or(Clock::now() + kCleanupGrace));
  }
  if (exiting)
    core_->shutdown(*exiting);
  else
    shutdown_timeout(kDropShutdownTimeout);
}

bool Runtime::shutdown_timeout(Clock::duration timeout) {
  return core_->shutdown(util::time::saturating_add(Clock::now(), timeout));
}

void Runtime::shutdown() { core_->shutdown(std::nullopt); }

}  // namespace util::runtime
