#pragma once
// The end of a wait on a statement that a cancel was asked for. The service
// normally reports the statement cancelled within a poll; one that accepts
// the cancel but never says so, or that holds the post naming the statement,
// must not hold the caller for ever.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/runtime.hpp"

namespace session { class SessionInner; }

namespace statement::cancel_bound {

// A stop token for one wait: stopped with `stop`, and `grace` after
// `cancel_requested` is stopped (a timer task starts only then). Lives on the
// waiting thread, around the wait only.
class CancelBound {
 public:
  CancelBound(const util::runtime::Handle& runtime, std::stop_token cancel_requested, std::chrono::nanoseconds grace,
              std::stop_token stop);
  // With the session's run time and its transport's cancel grace.
  CancelBound(const session::SessionInner& session, std::stop_token cancel_requested, std::stop_token stop);
  // Ends the timer, if one started.
  ~CancelBound();
  CancelBound(const CancelBound&) = delete;
  CancelBound& operator=(const CancelBound&) = delete;

  std::stop_token token() const { return state_->wait.get_token(); }
  // The grace ran out: the wait was stopped because the cancel was not confirmed in time.
  bool expired() const { return state_->expired.load(); }

 private:
  struct State {
    std::stop_source wait;
    std::atomic<bool> expired{false};
  };
  void start_timer();

  std::shared_ptr<State> state_ = std::make_shared<State>();
  util::runtime::Handle runtime_;
  std::chrono::nanoseconds grace_;
  std::mutex timer_mutex_;
  std::optional<util::runtime::JoinHandle<void>> timer_;
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_requested_;
};

// After an expired bound: logs it.
void warn_unconfirmed(const std::string& statement_id);
// The same, and closes the statement in the background.
void close_unconfirmed(const session::SessionInner& session, const std::string& statement_id);

}  // namespace statement::cancel_bound
