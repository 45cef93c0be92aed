#pragma once
// Small helpers of the argument checks that need no interpreter.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace python_binding {

// A value, or the text of the ValueError that refuses the arguments.
template <typename T>
using Checked = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

}  // namespace python_binding
