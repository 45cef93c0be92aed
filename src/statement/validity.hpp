#pragma once
// Whether an executed-statement handle still belongs to the latest execution
// of its parent statement. Copies share one flag; it only goes true -> false.
#include <atomic>
#include <memory>

#include "util/result.hpp"

namespace statement::validity {

class ValidityFlag {
 public:
  ValidityFlag() : valid_(std::make_shared<std::atomic<bool>>(true)) {}

  void invalidate() const { valid_->store(false); }
  bool is_valid() const { return valid_->load(); }
  // InvalidStatementHandle once invalidated.
  Status check() const;

 private:
  std::shared_ptr<std::atomic<bool>> valid_;
};

// Shared by a statement and the handle of its last execution: claimed by an
// atomic exchange before any background close, so a statement is closed once.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace statement::validity
