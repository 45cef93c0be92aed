#include "types/sea/execute_params.hpp"

namespace types::sea {

void InflightSlot::begin() {
  std::lock_guard lock(mutex_);
  statement_id_.reset();
  awaiting_id_ = true;
  cancel_kept_ = false;
  cancel_sent_ = std::stop_source();
}

bool InflightSlot::set(std::string statement_id) {
  bool kept;
  {
    std::lock_guard lock(mutex_);
    statement_id_ = std::move(statement_id);
    awaiting_id_ = false;
    kept = std::exchange(cancel_kept_, false);
  }
  if (kept) cancel_sent();
  return kept;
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
    if (!statement_id_) {
      if (awaiting_id_) cancel_kept_ = true;
      return {std::nullopt, cancel_kept_};
    }
    request.send_now = statement_id_;
  }
  cancel_sent();
  return request;
}

void InflightSlot::cancel_sent() {
  std::stop_source sent;
  {
    std::lock_guard lock(mutex_);
    sent = cancel_sent_;
  }
  sent.request_stop();  // outside the lock: it runs the waits' callbacks
}

std::stop_token InflightSlot::cancel_sent_token() const {
  std::lock_guard lock(mutex_);
  return cancel_sent_.get_token();
}

}  // namespace types::sea
