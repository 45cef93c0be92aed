/*
 * Gives JsonError its text and error forms, finds an object's last member, and keeps the
 * per-thread memory budget. BudgetScope installs a Budget in a thread-local pointer and restores
 * the previous one when it ends, and charge takes from whichever budget is current.
 */
#include "util/json/value.hpp"

#include <fmt/format.h>

#include "util/static_tls.hpp"

namespace util::json {

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

kernel_error::Error JsonError::to_error() const {
  return kernel_error::Error::invalid_argument().message(to_string());
}

std::optional<Value> last_member(const Value& object, std::string_view key) {
  std::optional<Value> found;
  if (object.kind != Kind::Object) return found;
  Items members(object);
  while (members.next())
    if (members.key() == key) found = members.value();
  return found;
}

Parsed<void> charge(const Value& at, std::size_t bytes) {
  detail::Budget* budget = detail::current_budget();
  if (!budget || budget->take(bytes)) return {};
  return std::unexpected(JsonError{"the memory allowed for reading the text is spent", at.end});
}

namespace detail {

namespace {
KERNEL_STATIC_TLS thread_local Budget* current = nullptr;
}  // namespace

bool Budget::take(std::size_t bytes) {
  // Comparing with limit_ - used_ rather than used_ + bytes keeps a huge request from wrapping
  // around.
  if (spent_ || bytes > limit_ - used_) {
    spent_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

BudgetScope::BudgetScope(Budget& budget) : previous_(current) { current = &budget; }

BudgetScope::~BudgetScope() { current = previous_; }

Budget* current_budget() { return current; }

}  // namespace detail
}  // namespace util::json
