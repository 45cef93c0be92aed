#pragma once
// A transport double for session and clean-up tests: records the session and
// statement calls it gets, answers them as told, and can hang a call until it
// is released or stopped. Every other operation fails.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/transport/transport.hpp"
#include "support/transport_stub.hpp"
#include "reader/result_reader.hpp"
#include "runtime/blocking.hpp"

namespace session_test {

class TransportDouble final : public test_support::TransportStub {
 public:
  // Outcomes handed out in order; once used up, calls succeed.
  void queue_delete(Status outcome) { push(deletes_, std::move(outcome)); }
  void queue_cancel(Status outcome) { push(cancels_, std::move(outcome)); }
  void queue_close(Status outcome) { push(closes_, std::move(outcome)); }
  // Cancel requests wait until release_hangs() or their stop request.
  void hang_cancels() {
    std::lock_guard lock(mutex_);
    hang_cancels_ = true;
  }
  void release_hangs() {
    {
      std::lock_guard lock(mutex_);
      hang_cancels_ = false;
    }
    changed_.notify_all();
  }

  // "delete:ID", "cancel:ID", "close:ID" in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::size_t stopped_hangs() const {
    std::lock_guard lock(mutex_);
    return stopped_hangs_;
  }
  // Waits (at most `limit`) until `prefix` was called `n` times.
  bool wait_for_calls(std::string_view prefix, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& call : calls_) seen += call.starts_with(prefix) ? 1 : 0;
      return seen >= n;
    });
  }

  void fmt(std::string& out) const override { out += "TransportDouble"; }

  Status delete_session(std::string_view session_id, std::stop_token) override {
    return answer(deletes_, "delete:", session_id);
  }
  Status cancel_statement(std::string_view statement_id, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    calls_.push_back("cancel:" + std::string(statement_id));
    changed_.notify_all();
    if (hang_cancels_) {
      if (!util::runtime::condition_wait(changed_, lock, stop, [&] { return !hang_cancels_; })) {
        ++stopped_hangs_;
        changed_.notify_all();
        return Err(kernel_error::Error::new_(kernel_error::ErrorCode::Cancelled).message("stopped"));
      }
    }
    return take(cancels_);
  }
  Status close_statement(std::string_view statement_id, std::stop_token) override {
    return answer(closes_, "close:", statement_id);
  }


 private:
  void push(std::deque<Status>& queue, Status outcome) {
    std::lock_guard lock(mutex_);
    queue.push_back(std::move(outcome));
  }
  // Called with the lock held.
  static Status take(std::deque<Status>& queue) {
    if (queue.empty()) return {};
    Status outcome = std::move(queue.front());
    queue.pop_front();
    return outcome;
  }
  Status answer(std::deque<Status>& queue, std::string_view kind, std::string_view id) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(kind) + std::string(id));
    changed_.notify_all();
    return take(queue);
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Status> deletes_, cancels_, closes_;
  std::vector<std::string> calls_;
  bool hang_cancels_ = false;
  std::size_t stopped_hangs_ = 0;
};

}  // namespace session_test
