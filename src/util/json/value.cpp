#include "util/json/value.hpp"

#include <fmt/format.h>

namespace util::json {

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

kernel_error::Error JsonError::to_error() const {
  return kernel_error::Error::invalid_argument().message(to_string());
}

}  // namespace util::json
