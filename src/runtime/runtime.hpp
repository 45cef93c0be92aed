#pragma once
// The kernel's run time: named worker threads for tasks, an elastic pool for
// blocking work, and the blocking runner that drives work from blocking code.
//
// Tasks are plain callables that may block. A task that takes a
// std::stop_token receives one that is stopped when its handle asks for it or
// when the run time shuts down. Blocking waits inside tasks go through
// BlockingScope (all waits of util::runtime do), so a waiting task never
// starves the tasks queued behind it, and a task that a run-time thread waits
// for never waits for a place in its pool (see TaskStateBase::expedite). A
// task for which no thread can be started ends refused (ResourceExhausted).
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logging/log.hpp"
#include "util/result.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fault.hpp"
#include "runtime/task.hpp"
#include "util/catch_all.hpp"

namespace util::runtime {

enum class RuntimeFlavor {
  MultiThread,
  // All tasks run on one thread. Nothing takes over its queue while it
  // blocks, so its tasks must not wait for one another; the blocking runner
  // refuses to run there.
  CurrentThread,
};

struct RuntimeOptions {
  std::string thread_name = "kernel-runtime";  // cut to 15 bytes
  std::size_t worker_threads = 0;              // 0: one per usable processor
  std::size_t stack_size = 0;                  // bytes per thread; 0: the platform default
  // Cap of the blocking pool, and of the extra threads that stand in for blocked
  // workers; beyond it tasks wait their turn, except those a run-time thread waits for.
  std::size_t max_blocking_threads = 512;
  RuntimeFlavor flavor = RuntimeFlavor::MultiThread;
  // Idle extra threads retire after this long.
  std::chrono::milliseconds thread_keep_alive{10'000};
};

// How long the release of the last owner waits for the threads to end.
inline constexpr std::chrono::seconds kDropShutdownTimeout{5};
// How long clean-up work already under way (a close, a delete, a cancel the
// kernel promised) may still take when its run time is released, and in all
// when the interpreter exits or the process ends, kStopAtExit less (see
// finish_at_exit).
inline constexpr std::chrono::seconds kCleanupGrace{2};
// The whole exit, from its first sign until the kernel's threads have ended
// or parked; clean-up under way gets all of it but the last kStopAtExit.
inline constexpr std::chrono::seconds kExitBound{2};
// The part of the exit's bound kept for stopping the kernel's work.
inline constexpr std::chrono::milliseconds kStopAtExit{500};
// How long a log write under way when the sink is closed at exit may still
// take, when the grace has run out.
inline constexpr std::chrono::milliseconds kLogDrainAtExit{100};
// How long a kernel thread that was ending when the exit passed may still
// take over its thread-exit clean-up, when the bound has run out.
inline constexpr std::chrono::milliseconds kThreadEndAtExit{100};

namespace detail {
class Core;
class TaskCount;

template <typename F>
struct TaskResultOf {
  using type = std::invoke_result_t<F&>;
};
template <typename F>
  requires std::is_invocable_v<F&, std::stop_token>
struct TaskResultOf<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

// Queues the task, or cancels it when the run time has shut down.
void submit(Core& core, bool blocking_pool, Task task);

// Counts one clean-up task of `core` (and of the process) while the returned
// object lives.
std::shared_ptr<void> count_cleanup(const std::shared_ptr<Core>& core);

// Completes a task that could not be queued (out of memory) as refused, so
// that its readers get ResourceExhausted; the exception being handled says why.
void refuse_unqueued(TaskStateBase& state) noexcept;

// Throws only when the system refuses memory for the task's state; once that
// is made, a task that cannot be queued or started is completed as refused.
template <typename F>
JoinHandle<typename TaskResultOf<std::decay_t<F>>::type> spawn_on(
    Core& core, bool blocking_pool, F&& fn, std::move_only_function<void()> done_hook = {}) {
  using Fn = std::decay_t<F>;
  using R = typename TaskResultOf<Fn>::type;
  auto state = std::make_shared<TaskState<R>>();
  if (done_hook) state->set_done_hook(std::move(done_hook));
  JoinHandle<R> handle(state);
  try {
    // Not noexcept: a host may end the thread from inside the task (a log
    // callback it runs), and that unwind must reach the thread's start.
    auto body = [state = state.get(), fn = std::optional<Fn>(std::forward<F>(fn)),
                 spans = logging::SpanContext::capture()]() mutable KERNEL_FORCED_UNWIND_PASSES {
      std::optional<JoinResult<R>> result;
      try {
        try {
          logging::SpanContext::Scope scope(spans);
          fault_points::pass(fault_points::Point::TaskStart);
          auto call = [&]() -> decltype(auto) {
            if constexpr (std::is_invocable_v<Fn&, std::stop_token>)
              return std::invoke(*fn, state->stop_source.get_token());
            else
              return std::invoke(*fn);
          };
          if constexpr (std::is_void_v<R>) {
            call();
            result.emplace();
          } else {
            result.emplace(call());
          }
        } KERNEL_CATCH_ALL {
          result.emplace(std::unexpected(JoinError{JoinError::Kind::Fault, std::current_exception()}));
        }
      } catch (abi::__forced_unwind&) {
        // The thread ends here; whoever waits for the task finds it cancelled.
        fn.reset();
        state->set_result(std::unexpected(JoinError{}));
        throw;
      }
      fn.reset();  // whatever the task owned is released before its outcome is seen
      state->set_result(std::move(*result));
    };
    submit(core, blocking_pool, Task(state, std::move(body)));
  } KERNEL_CATCH_ALL {
    refuse_unqueued(*state);
  }
  return handle;
}
}  // namespace detail

// Held by a task's callable: runs `if_unrun` when the callable goes without
// having been called (no thread or memory for the task, a fault before its
// work, a run time that shut down first), so that whoever counts on the task
// is not left waiting. The callable calls ran() first. `if_unrun` throws nothing.
template <typename F>
class UnlessRun {
 public:
  explicit UnlessRun(F if_unrun) : if_unrun_(std::move(if_unrun)) {}
  UnlessRun(UnlessRun&& other) noexcept : if_unrun_(std::move(other.if_unrun_)) { other.if_unrun_.reset(); }
  UnlessRun& operator=(UnlessRun&&) = delete;
  ~UnlessRun() {
    if (if_unrun_) (*if_unrun_)();
  }
  void ran() { if_unrun_.reset(); }

 private:
  std::optional<F> if_unrun_;
};

// A cheap, copyable reference to a run time. It does not keep the run time
// running: once the run time has shut down, tasks spawned here are cancelled
// at once.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // The run time current on this thread: set on its worker and blocking
  // threads, and inside block_on_in_runtime.
  static Result<Handle> try_current();

  // Runs `fn` on a worker thread. `fn` takes nothing or a std::stop_token.
  // Dropping the returned handle detaches the task.
  template <typename F>
  auto spawn(F&& fn) const {
    return detail::spawn_on(*core_, false, std::forward<F>(fn));
  }
  // As spawn; `on_done` runs once the task is done, whether it ran, was
  // cancelled unrun or refused, on the thread that completed it. It must not throw.
  template <typename F>
  auto spawn(F&& fn, std::move_only_function<void()> on_done) const {
    return detail::spawn_on(*core_, false, std::forward<F>(fn), std::move(on_done));
  }
  // Runs `fn` on the blocking pool, whose threads are made on demand.
  template <typename F>
  auto spawn_blocking(F&& fn) const {
    return detail::spawn_on(*core_, true, std::forward<F>(fn));
  }

  // As spawn, for clean-up work nobody waits for (closing a statement,
  // deleting a session, a cancel): the release of the run time and the end of
  // the process give it up to kCleanupGrace to finish. `fn` takes a std::stop_token.
  template <typename F>
  void spawn_cleanup(F&& fn) const {
    auto counted = detail::count_cleanup(core_);
    spawn([fn = std::forward<F>(fn), counted = std::move(counted)](std::stop_token stop) mutable { fn(stop); });
  }

  // Counts work under way as clean-up, like spawn_cleanup's, while the
  // returned object lives: for a task that turns into clean-up part-way.
  std::shared_ptr<void> hold_cleanup() const { return detail::count_cleanup(core_); }

  RuntimeFlavor flavor() const;
  bool is_shutdown() const;
  // Fails when the run time was built before this process forked: tasks
  // spawned on it in the child are cancelled unrun, and `what` (made on it)
  // belongs to the parent.
  Status check_owned(std::string_view what = "this object") const;
  // Spawned tasks that have not ended yet: queued or running, on either pool.
  std::size_t tasks_in_flight() const;
  // Waits until no spawned task is queued or running, counting the tasks
  // those tasks spawn. True then; false when `stop` was requested or
  // `deadline` passed first, and at once on one of this run time's own
  // threads, whose task would wait for itself.
  bool wait_idle(Clock::time_point deadline, std::stop_token stop = {}) const;
  // Stopped when the run time shuts down: ends waits that serve it.
  std::stop_token shutdown_token() const;
  // True when both refer to the same run time.
  friend bool operator==(const Handle&, const Handle&) = default;

  const std::shared_ptr<detail::Core>& core() const { return core_; }  // for this module's own use

 private:
  std::shared_ptr<detail::Core> core_;
};

// Counts clean-up work of one owner (the closes that a session's statements
// start in the background), so that the owner can wait for it. Copies share
// the count.
class CleanupGroup {
 public:
  CleanupGroup();
  // Counts one piece of work while the returned object lives.
  std::shared_ptr<void> hold() const;
  // Waits until nothing is held. True then; false when `stop` was requested
  // or `deadline` passed first.
  bool wait_idle(Clock::time_point deadline, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<detail::TaskCount> count_;
};

// The error for a task that gave no value: ResourceExhausted when no thread
// could be started for it or the system refused it memory (its reason, or
// "out of memory while running a task"), exiting_error() for one cancelled
// once the exit has started, else Internal with `dropped`.
kernel_error::Error unrun_error(const JoinError& error, std::string_view dropped);

// Waits up to `limit` for the clean-up tasks of every run time of the process
// (see Handle::spawn_cleanup); true when none is left.
bool wait_for_cleanups(Clock::duration limit);

// The kernel's part of the end of the process, or of the Python interpreter,
// run by the exit hook of each front door, before the libraries the kernel
// uses are torn down. The first call starts the exit, which ends kExitBound
// later, through every later call and every run time released meanwhile:
//  1. clean-up under way gets up to kCleanupGrace;
//  2. then the kernel's work stops: every run time shuts down (tasks stopped,
//     queued ones dropped, no new run time), every request in flight ends, and
//     the exit waits until the run times' threads have ended, their thread-exit
//     clean-up included, and no thread is inside a front-door call (see
//     CallScope), or the bound has come;
//  3. the log sink is closed for good: no log callback and no Python bridge is
//     called again (a write under way is let end, for at least kLogDrainAtExit).
// A kernel thread still busy then parks for good where it next looks (see
// park_if_exit_passed), or at its end, rather than go on into torn-down
// libraries; one that was already ending gets kThreadEndAtExit more to end. True when
// no clean-up was left.
bool finish_at_exit();
// Steps 1 to 3 without the parking: for a host whose own threads still run
// after them (a Python interpreter's atexit callbacks), so none may park yet;
// finish_at_exit follows once they are over.
bool stop_at_exit();
// Step 1 alone (the first call starts the exit): for a host that has more to
// do between the clean-ups' grace and the stop.
void give_cleanups_their_grace_at_exit();

// For a host whose own code ends before the process (a Python interpreter
// finalises before the C exit handlers run): called by the host's exit
// callback on the thread that ends the host, first; starts the exit. From
// then on, a host thread on its way back from the kernel waits in
// hold_caller_at_exit.
void hold_callers_at_exit();
// Once hold_callers_at_exit was called, on any other thread: waits until the
// exit passes (see finish_at_exit), then parks for good, as the host would end
// a thread that comes back to it then; or goes on once the exit's bound has
// passed, as the host's exit may wait for this thread. Else returns at once.
void hold_caller_at_exit() noexcept;
// True once hold_callers_at_exit was called (a cheap check).
bool holding_callers_at_exit();

// True once the exit has started.
bool exit_started();
// What a call refused because the exit has started gives (Cancelled).
kernel_error::Error exiting_error();
// A failed call's error as its caller sees it: once the exit has started, a
// Cancelled one was the exit's doing and is exiting_error(); others stay.
kernel_error::Error refused_by_exit(kernel_error::Error error);
// Requested when the exit stops the kernel's work: a request in flight ends
// at once.
std::stop_token exit_stop_token();

// Counts the calling thread as inside a front-door call while it lives: the
// exit waits (within its bound) until no other thread is inside one.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Owns the threads. Release of the last owner first gives clean-up tasks under
// way up to kCleanupGrace, then shuts the run time down: every task's stop
// token is stopped, queued tasks are cancelled, and the release waits up to
// kDropShutdownTimeout for running tasks to return; threads still busy after
// that are left to end on their own. Released on one of its own threads, it
// does not wait at all. Released once the exit has started, it waits only
// within the exit's grace.

class Runtime {
 public:
  static Result<std::shared_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(core_); }

  // Stops accepting tasks, requests stop on every task, cancels the queued
  // ones and waits for the threads to end. True when they all ended in time.
  // From one of the run time's own threads it does not wait and gives false.
  bool shutdown_timeout(Clock::duration timeout);
  // The same without a time limit.
  void shutdown();

  // Use create.
  explicit Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::Core> core_;
};

// Makes the calling thread's blocks of thread-local storage of every library
// loaded so far (the C++ run time's exception state, Arrow's; the kernel's
// own come with the thread) and registers the destructors of the kernel's
// thread-local objects. glibc makes a dlopen'ed library's block on a thread's
// first use of it, and ends the process when memory for it is refused; a
// thread that calls this as it starts can give up instead. False when the
// system refuses the memory. Kernel threads call it before they take work.
bool set_up_thread_locals() noexcept;

// A caller's thread on its way into either front door, before anything on it
// may throw: makes its thread-local blocks (set_up_thread_locals) once, at its
// first call; false while the system refuses them. The call then fails
// without throwing, unless thread_can_throw().
bool caller_thread_set_up() noexcept;

// True when the calling thread has the C++ run time's block of thread-local
// storage (its exception state), so that an exception may be thrown on it.
bool thread_can_throw() noexcept;

// Takes `bytes` and gives them back at once: true when they were there, so
// that an allocation of a library that cannot fail cleanly, made next on this
// thread, finds the memory just freed at hand.
bool memory_at_hand(std::size_t bytes) noexcept;

// Starts a joinable thread named `name` that runs `body(arg)` once
// set_up_thread_locals has made its thread-local state: gives 0, or the error
// number of a refused start. A thread whose set-up is refused (ENOMEM) ends at
// once, touching no thread-local object and allocating nothing, and is joined
// here; `body` never runs then. Until its set-up is done the thread is named
// "kernel-starting".
int start_thread(pthread_t& thread, const pthread_attr_t& attr, const char* name, void* (*body)(void*),
                 void* arg) noexcept;

// True on a thread where a run time is current (its threads, or inside block_on_in_runtime).
bool is_inside_runtime();

// The processors this process may run on (its affinity mask, so taskset and
// container limits count), at least 1.
std::size_t usable_processors();

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, kernel_error::Error>> : std::true_type {};

// An operation returning Result<T> gives Result<T>; any other R gives Result<R>.
template <typename R>
using BlockOnResult = std::conditional_t<IsResult<R>::value, R, Result<R>>;

// Fails on the thread of a current-thread run time, where blocking would stall it.
Status check_can_block();

// Makes `handle` current on this thread and, on a run-time worker, hands its
// queued tasks to other threads for the scope's lifetime.
class BlockOnScope {
 public:
  explicit BlockOnScope(const Handle& handle);
  ~BlockOnScope();
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;

 private:
  BlockingScope blocking_;
  std::shared_ptr<Core> previous_;
};
}  // namespace detail

// Runs `operation` to completion on the calling thread with `handle` current.
// On a worker thread, other threads take over the worker's queued tasks while
// it runs, so the operation may wait for tasks of the same run time. Nested
// calls run directly. On a current-thread run time's thread it refuses with an
// Internal error, and with a run time of the parent in a forked child with the
// error of Handle::check_owned. The operation's Result is passed through as it
// is; any other return value comes wrapped in a Result.
template <typename Operation>
auto block_on_in_runtime(const Handle& handle, Operation&& operation)
    -> detail::BlockOnResult<std::invoke_result_t<Operation&>> {
  using R = std::invoke_result_t<Operation&>;
  if (auto can = detail::check_can_block(); !can) return Err(std::move(can).error());
  if (auto owned = handle.check_owned(); !owned) return Err(std::move(owned).error());
  detail::BlockOnScope scope(handle);
  if constexpr (std::is_void_v<R>) {
    operation();
    return {};
  } else {
    return operation();
  }
}

// block_on_in_runtime with the run time current on this thread; fails when there is none.
template <typename Operation>
auto block_on_current_runtime(Operation&& operation)
    -> detail::BlockOnResult<std::invoke_result_t<Operation&>> {
  auto handle = Handle::try_current();
  if (!handle) return Err(std::move(handle).error());
  return block_on_in_runtime(*handle, std::forward<Operation>(operation));
}

}  // namespace util::runtime
