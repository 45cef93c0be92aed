/*
 * Implements InflightSlot, with every change made under its single mutex. begin opens an
 * execution, and set or clear ends its wait for an id. request_cancel either returns the known id
 * or keeps the cancel for set to report. It also stops the execution's token, except when no
 * execution waits.
 */
#include "types/sea/execute_params.hpp"

namespace types::sea {

void InflightSlot::begin() {
  std::lock_guard lock(mutex_);
  statement_id_.reset();
  awaiting_id_ = true;
  cancel_kept_ = false;
  // A fresh stop_source gives this execution unstopped tokens; tokens taken earlier keep the
  // previous execution's state.
  cancel_requested_ = std::stop_source();
}

bool InflightSlot::set(std::string statement_id) {
  std::lock_guard lock(mutex_);
  statement_id_ = std::move(statement_id);
  awaiting_id_ = false;
  // The kept flag is returned and reset together, so a kept cancel is handed to only one caller of
  // set.
  return std::exchange(cancel_kept_, false);
}

void InflightSlot::clear() {
  std::lock_guard lock(mutex_);
  statement_id_.reset();
  awaiting_id_ = false;
  cancel_kept_ = false;
}

std::optional<std::string> InflightSlot::get() const {
  std::lock_guard lock(mutex_);
  return statement_id_;
}

InflightSlot::CancelRequest InflightSlot::request_cancel() {
  CancelRequest request;
  {
    std::lock_guard lock(mutex_);
    if (statement_id_) {
      request.send_now = statement_id_;
    } else if (awaiting_id_) {
      cancel_kept_ = true;
      request.kept = true;
    } else {
      return request;  // nothing executes
    }
  }
  cancel_requested();
  return request;
}

void InflightSlot::cancel_requested() {
  std::stop_source requested;
  {
    std::lock_guard lock(mutex_);
    // The copy shares the stop state, so stopping it reaches this execution's tokens even if begin
    // replaces the source meanwhile.
    requested = cancel_requested_;
  }
  requested.request_stop();  // outside the lock: it runs the waits' callbacks
}

std::stop_token InflightSlot::cancel_requested_token() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_.get_token();
}

}  // namespace types::sea
