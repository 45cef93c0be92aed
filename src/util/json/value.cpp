#include "util/json/value.hpp"

#include <fmt/format.h>

namespace util::json {

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

const Value* last_member(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : object.members)
    if (m.key == key) found = &m.value;
  return found;
}

kernel_error::Error JsonError::to_error() const {
  return kernel_error::Error::invalid_argument().message(to_string());
}

}  // namespace util::json
