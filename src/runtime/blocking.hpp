#pragma once
// Blocking waits that stay cancellable and never starve a run time: while a
// run-time thread waits, another thread takes over the tasks queued behind it.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "runtime/task.hpp"

namespace util::runtime {

namespace detail { class Scheduler; }

// Marks the current thread as blocked for the run time it works for, so that
// queued tasks run on another thread meanwhile. Wrap any call that may block
// for long (network I/O, waits on other tasks). A no-op on threads outside a
// run time, on a current-thread run time, and when nested.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  detail::Scheduler* pool_ = nullptr;  // the pool told about this block, if any
};

// Blocks the calling thread until the process ends.
[[noreturn]] void park_for_good();

// True once the exit has stopped waiting for the kernel (see finish_at_exit),
// on any thread but the one ending the process.
bool exit_has_passed_for_this_thread();
// Then a thread that gets here parks for good: what it would go on to use is
// being torn down. Waits look here when they end, as do transfers and threads
// about to end.
void park_if_exit_passed();
// The same for a wait that ends holding `held`, which is let go first.
inline void park_if_exit_passed(std::unique_lock<std::mutex>& held) {
  if (!exit_has_passed_for_this_thread()) return;
  held.unlock();
  park_if_exit_passed();
}

// Sleeps for `duration`; wakes at once on a stop request. False when stopped.
// A duration that reaches past the clock's end sleeps until stopped.
bool sleep_for(Clock::duration duration, std::stop_token stop);

// Waits on `cv` (with `lock` held) until `ready()` holds or `stop` is requested.
// True when ready.
template <typename Predicate>
bool condition_wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    std::stop_token stop, Predicate ready) {
  if (ready()) return true;
  BlockingScope blocking;
  bool done = cv.wait(lock, std::move(stop), std::move(ready));
  park_if_exit_passed(lock);
  return done;
}

// As condition_wait, also giving up at `deadline`.
template <typename Predicate>
bool condition_wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, Clock::time_point deadline, Predicate ready) {
  if (ready()) return true;
  BlockingScope blocking;
  bool done = cv.wait_until(lock, std::move(stop), deadline, std::move(ready));
  park_if_exit_passed(lock);
  return done;
}

}  // namespace util::runtime
