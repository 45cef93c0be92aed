// The end of the process: the exit's state, its steps (see finish_at_exit),
// the threads that end or park at it, and the calls it waits for.
#include "runtime/exit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/sink.hpp"
#include "runtime/fork.hpp"
#include "runtime/runtime.hpp"
#include "util/catch_all.hpp"
#include "util/static_tls.hpp"

namespace util::runtime {

namespace {

// Never destroyed: kernel threads and run times outlive static destruction.
struct ExitState {
  std::mutex mutex;
  std::condition_variable calls_left;
  std::optional<Clock::time_point> deadline;  // kExitBound after the first sign
  std::thread::id ender;                      // the thread that started the exit
  bool stopping = false;
  std::vector<std::weak_ptr<detail::Core>> cores;  // every run time made
  std::stop_source stop;                           // requested when the work stops
  std::atomic<bool> started{false};
  std::atomic<bool> passed{false};  // set with `mutex` held
  std::condition_variable passed_cv;  // notified as the exit passes
  std::thread::id holder;             // the thread that ends the host: never held
  // Kernel threads that have left their pools and are ending, not yet joined.
  std::vector<pthread_t> ending;
  std::atomic<std::size_t> calls_inside{0};  // threads inside front-door calls
};

// A forked child starts with no exit under way and none of the parent's run
// times.
ExitState& exit_state() { return fork::per_process<ExitState>(); }

// One more than the generation of the process whose host holds its callers
// (0: none). Apart from the exit's state, so that a caller's thread looks at
// it on every return without making that state, which may need memory.
std::atomic<std::uint64_t> g_holding_in{0};

KERNEL_STATIC_TLS thread_local std::size_t t_calls_inside = 0;

}  // namespace

std::optional<Clock::time_point> detail::exit_deadline() {
  ExitState& state = exit_state();
  std::lock_guard lock(state.mutex);
  return state.deadline;
}

namespace {

// Starts the exit on the first call; gives its deadline.
Clock::time_point start_exit() {
  ExitState& state = exit_state();
  std::lock_guard lock(state.mutex);
  if (!state.deadline) {
    state.deadline = Clock::now() + kExitBound;
    state.ender = std::this_thread::get_id();
    state.started = true;
  }
  return *state.deadline;
}

}  // namespace

Status detail::register_core(const std::shared_ptr<Core>& core) {
  ExitState& state = exit_state();
  std::lock_guard lock(state.mutex);
  if (state.deadline) return Err(exiting_error());
  std::erase_if(state.cores, [](const auto& weak) { return weak.expired(); });
  state.cores.push_back(core);
  return {};
}

namespace {

// Stops every run time and every request in flight, then waits until the run
// times' threads have ended and no other thread is inside a front-door call,
// or the deadline has come.
void stop_kernel_work(Clock::time_point deadline) {
  ExitState& state = exit_state();
  {
    std::lock_guard lock(state.mutex);
    if (!state.stopping) {
      state.stopping = true;
      state.stop.request_stop();
    }
  }
  // No run time is registered once the exit started, so the list holds
  // still; it is walked without a copy, as the exit may find no memory.
  for (std::size_t i = 0;; ++i) {
    std::shared_ptr<detail::Core> core;
    {
      std::lock_guard lock(state.mutex);
      if (i >= state.cores.size()) break;
      core = state.cores[i].lock();
    }
    if (core) detail::shutdown_core(*core, deadline);
  }
  std::unique_lock lock(state.mutex);
  state.calls_left.wait_until(lock, deadline, [&] { return state.calls_inside.load() <= t_calls_inside; });
}

}  // namespace

void give_cleanups_their_grace_at_exit() {
  Clock::time_point deadline = start_exit();
  wait_for_cleanups(deadline - kStopAtExit - Clock::now());
}

bool stop_at_exit() {
  Clock::time_point deadline = start_exit();
  bool done = wait_for_cleanups(deadline - kStopAtExit - Clock::now());
  stop_kernel_work(deadline);
  logging::close_sink(std::max(deadline, Clock::now() + kLogDrainAtExit));
  return done;
}

bool finish_at_exit() {
  bool done = stop_at_exit();
  Clock::time_point deadline = start_exit();
  {
    ExitState& state = exit_state();
    std::lock_guard lock(state.mutex);
    state.passed = true;  // a kernel thread about to end parks from now on
  }
  exit_state().passed_cv.notify_all();  // the held host threads park
  // Those that ended before may still be in their thread-exit clean-up.
  detail::join_ended_threads(std::max(deadline, Clock::now() + kThreadEndAtExit));
  return done;
}

bool exit_started() { return exit_state().started; }

void hold_callers_at_exit() {
  start_exit();
  ExitState& state = exit_state();
  std::lock_guard lock(state.mutex);
  state.holder = std::this_thread::get_id();
  g_holding_in.store(fork::generation() + 1, std::memory_order_release);
}

bool holding_callers_at_exit() {
  return g_holding_in.load(std::memory_order_acquire) == fork::generation() + 1;
}

void hold_caller_at_exit() noexcept {
  if (!holding_callers_at_exit()) return;
  ExitState& state = exit_state();  // made by hold_callers_at_exit
  {
    std::unique_lock lock(state.mutex);
    if (std::this_thread::get_id() == state.holder) return;
    state.passed_cv.wait_until(lock, *state.deadline, [&] { return state.passed.load(); });
  }
  park_if_exit_passed();
}

kernel_error::Error exiting_error() {
  return kernel_error::Error::new_(kernel_error::ErrorCode::Cancelled)
      .message("the process is exiting: the kernel does no more work")
      .with_retryable(false);
}

kernel_error::Error refused_by_exit(kernel_error::Error error) {
  if (exit_started() && error.code == kernel_error::ErrorCode::Cancelled) return exiting_error();
  return error;
}

std::stop_token exit_stop_token() { return exit_state().stop.get_token(); }

bool exit_has_passed_for_this_thread() {
  ExitState& state = exit_state();
  return state.passed.load(std::memory_order_acquire) && std::this_thread::get_id() != state.ender;
}

void park_for_good() {
  for (;;) pause();
}

void park_if_exit_passed() {
  if (exit_has_passed_for_this_thread()) park_for_good();
}

void detail::end_thread() noexcept {
  ExitState& state = exit_state();
  std::unique_lock lock(state.mutex);
  if (state.passed) {
    lock.unlock();
    park_for_good();  // its thread-exit clean-up would meet the libraries' teardown
  }
  std::erase_if(state.ending, [](pthread_t thread) { return pthread_tryjoin_np(thread, nullptr) == 0; });
  try {
    state.ending.push_back(pthread_self());
  } KERNEL_CATCH_ALL {
    pthread_detach(pthread_self());  // no memory to note it: nobody waits for its end
  }
}

bool detail::join_ended_threads(std::optional<Clock::time_point> deadline) {
  ExitState& state = exit_state();
  for (;;) {
    pthread_t thread;
    {
      std::lock_guard lock(state.mutex);
      auto other = std::find_if(state.ending.begin(), state.ending.end(),
                                [](pthread_t t) { return !pthread_equal(t, pthread_self()); });
      if (other == state.ending.end()) return true;
      thread = *other;
      state.ending.erase(other);
    }
    int rc;
    if (deadline) {
      // The join's clock is the wall clock.
      auto at = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now());
      auto since = at.time_since_epoch();
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      timespec until{static_cast<time_t>(seconds.count()),
                     static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
      rc = pthread_timedjoin_np(thread, nullptr, &until);
    } else {
      rc = pthread_join(thread, nullptr);
    }
    if (rc == 0) continue;
    std::lock_guard lock(state.mutex);
    try {
      state.ending.push_back(thread);  // still ending: a later join may see it end
    } KERNEL_CATCH_ALL {
      pthread_detach(thread);
    }
    return false;
  }
}

CallScope::CallScope() {
  ++exit_state().calls_inside;
  ++t_calls_inside;
}

CallScope::~CallScope() {
  ExitState& state = exit_state();
  --t_calls_inside;
  --state.calls_inside;
  if (!state.started) return;  // nobody waits for calls before the exit
  std::lock_guard lock(state.mutex);
  state.calls_left.notify_all();
}

}  // namespace util::runtime
