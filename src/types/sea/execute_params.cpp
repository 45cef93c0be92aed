#include "types/sea/execute_params.hpp"

namespace types::sea {

void InflightSlot::set(std::string statement_id) {
  std::lock_guard lock(mutex_);
  statement_id_ = std::move(statement_id);
}

void InflightSlot::clear() {
  std::lock_guard lock(mutex_);
  statement_id_.reset();
}

std::optional<std::string> InflightSlot::get() const {
  std::lock_guard lock(mutex_);
  return statement_id_;
}

}  // namespace types::sea
