#pragma once
// Small helpers of the argument checks that need no interpreter.
#include <chrono>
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

// A whole count of `Unit` as nanoseconds, the largest duration when it does
// not fit.
template <typename Unit>
std::chrono::nanoseconds saturating_duration(std::uint64_t count) {
  constexpr auto limit =
      static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(std::chrono::nanoseconds::max()).count());
  if (count > limit) return std::chrono::nanoseconds::max();
  return Unit(static_cast<typename Unit::rep>(count));
}

}  // namespace python_binding
