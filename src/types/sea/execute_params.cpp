#include "types/sea/execute_params.hpp"

namespace types::sea {

void InflightSlot::begin() {
  std::lock_guard lock(mutex_);
  statement_id_.reset();
  awaiting_id_ = true;
  cancel_kept_ = false;
}

bool InflightSlot::set(std::string statement_id) {
  std::lock_guard lock(mutex_);
  statement_id_ = std::move(statement_id);
  awaiting_id_ = false;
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
  std::lock_guard lock(mutex_);
  if (statement_id_) return {statement_id_, false};
  if (awaiting_id_) cancel_kept_ = true;
  return {std::nullopt, cancel_kept_};
}

}  // namespace types::sea
