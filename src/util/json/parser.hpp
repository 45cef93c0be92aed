#pragma once
// Strict JSON text reader (RFC 8259): one value, only white space around it.
#include <optional>
#include <string_view>

#include "util/json/value.hpp"
#include "util/result.hpp"

namespace util::json {

// Nesting of arrays and objects deeper than this fails, so that hostile
// input cannot exhaust the stack.
inline constexpr int kMaxDepth = 128;

// Parses `text` as exactly one JSON value followed only by white space
// (space, tab, line feed, carriage return).
Result<Value> parse(std::string_view text);

namespace detail {

// One value read from the front of a text. `trailing` is where the first
// byte other than white space after it lies, if there is one.
struct Prefix {
  Value value;
  std::optional<Position> trailing;
};

Parsed<Prefix> parse_prefix(std::string_view text);

}  // namespace detail
}  // namespace util::json
