#pragma once
// Small helpers of the argument checks that need no interpreter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace python_binding {

// A value, or the text of the ValueError that refuses the arguments.
template <typename T>
using Checked = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

using util::time::saturating_duration;

}  // namespace python_binding
