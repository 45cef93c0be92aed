#pragma once
// The outcome of a spawned task and the handle that waits for it.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "util/time.hpp"

namespace util::runtime {

using Clock = std::chrono::steady_clock;

// Why a task gave no value: it never ran (stopped through its handle, or its run
// time shut down before it started), no thread could be started for it, or it
// ended by throwing.
struct JoinError {
  enum class Kind { Cancelled, Refused, Fault };
  Kind kind = Kind::Cancelled;
  std::exception_ptr fault;  // the thrown exception, for Fault
  std::string reason;        // why no thread came, for Refused

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_refused() const { return kind == Kind::Refused; }
  bool is_fault() const { return kind == Kind::Fault; }
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

class Scheduler;

// The state a task shares with its JoinHandle: pending, running, then done.
class TaskStateBase {
 public:
  TaskStateBase() = default;
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;
  virtual ~TaskStateBase() = default;

  // Pending -> running; false when the task was cancelled before it started.
  bool try_start();
  // Completes a task that has not started yet as cancelled; true when it did.
  bool cancel_if_pending();
  // Completes a task that has not started yet as refused, for `reason`.
  void refuse_if_pending(std::string reason);
  bool is_done() const;
  // True once done; false when `stop` was requested or `deadline` passed first.
  // On a run-time thread the wait lets another thread take over queued tasks,
  // and expedites this one.
  bool wait(std::stop_token stop, std::optional<Clock::time_point> deadline) const;
  // Called on a run-time thread about to wait for this task: a task still
  // queued gets a thread at once, as the waiter holds a place of the pool
  // that the task might otherwise never get. Elsewhere a no-op.
  void expedite() const;
  // The pool whose queue holds the task, and the run time owning it (kept
  // alive while the wait looks at it). Set once, before the task is queued.
  void set_queue(std::weak_ptr<void> owner, Scheduler* queue) {
    owner_ = std::move(owner);
    queue_ = queue;
  }
  // Runs once, on the completing thread, when the task is done. Set before scheduling.
  void set_done_hook(std::move_only_function<void()> hook) { done_hook_ = std::move(hook); }

  std::stop_source stop_source;

 protected:
  // Stores the outcome through `store` unless the task is already done.
  template <typename Store>
  void finish(Store&& store) {
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::Done) return;
      store();
      phase_ = Phase::Done;
      done_.notify_all();
    }
    run_done_hook();
  }
  std::mutex& mutex() const { return mutex_; }

 private:
  enum class Phase { Pending, Running, Done };
  virtual void store_unrun(JoinError error) = 0;  // called with the lock held
  bool finish_unrun(JoinError error);
  void run_done_hook();

  mutable std::mutex mutex_;
  mutable std::condition_variable_any done_;
  Phase phase_ = Phase::Pending;
  std::move_only_function<void()> done_hook_;
  std::weak_ptr<void> owner_;
  Scheduler* queue_ = nullptr;
};

template <typename T>
class TaskState final : public TaskStateBase {
 public:
  void set_result(JoinResult<T> result) {
    finish([&] { outcome_.emplace(std::move(result)); });
  }
  // Only after the task is done.
  JoinResult<T> take() {
    std::lock_guard lock(mutex());
    return std::move(*outcome_);
  }

 private:
  void store_unrun(JoinError error) override { outcome_.emplace(std::unexpected(std::move(error))); }

  std::optional<JoinResult<T>> outcome_;
};

// A unit of work in a run-time queue. Destroying a task that never ran
// completes its state as cancelled.
struct Task {
  std::shared_ptr<TaskStateBase> state;
  std::move_only_function<void()> body;

  Task(std::shared_ptr<TaskStateBase> s, std::move_only_function<void()> b)
      : state(std::move(s)), body(std::move(b)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;
  ~Task() {
    body = nullptr;  // the callable goes before anyone sees the outcome
    if (state) state->cancel_if_pending();
  }
};

}  // namespace detail

// Waits for a spawned task and takes its outcome. Dropping the handle detaches
// the task: it keeps running. Move-only; `get` consumes it.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return state_->is_done(); }

  // Each returns true once the task is done, false when `stop` was requested
  // or the time ran out first. A timeout that reaches past the clock's end
  // never runs out.
  bool wait(std::stop_token stop = {}) const { return state_->wait(std::move(stop), std::nullopt); }
  bool wait_for(Clock::duration timeout, std::stop_token stop = {}) const {
    return state_->wait(std::move(stop), util::time::saturating_add(Clock::now(), timeout));
  }
  bool wait_until(Clock::time_point deadline, std::stop_token stop = {}) const {
    return state_->wait(std::move(stop), deadline);
  }

  // Waits as long as it takes, then hands over the outcome; the handle is empty afterwards.
  JoinResult<T> get() {
    state_->wait({}, std::nullopt);
    auto state = std::move(state_);
    return state->take();
  }

  // See TaskStateBase::expedite: for waits that do not go through this handle.
  void expedite() const { state_->expedite(); }

  // Cancels the task if it has not started yet: it never runs then. True when it did.
  bool cancel_if_pending() const { return state_->cancel_if_pending(); }

  // Aborts the task: requests stop on the token it was given, and cancels it
  // outright if it has not started yet.
  void request_stop() const {
    state_->stop_source.request_stop();
    state_->cancel_if_pending();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace util::runtime
