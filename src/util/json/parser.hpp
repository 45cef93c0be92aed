#pragma once
// Strict JSON text reader (RFC 8259): one value, only white space around it.
// The text is checked once, building nothing; its values are then read on
// demand (util/json/value.hpp) by typed reading (util/json/reader.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "util/json/value.hpp"
#include "util/result.hpp"

namespace util::json {

// Nesting of arrays and objects deeper than this fails, so that hostile
// input cannot exhaust the stack.
inline constexpr int kMaxDepth = 128;

// Checks that `text` is exactly one JSON value followed only by white space
// (space, tab, line feed, carriage return); the value views `text`.
Result<Value> parse(std::string_view text);

namespace detail {

// The value at the front of a text. `trailing` is where the first byte other
// than white space after it lies, if there is one.
struct Prefix {
  Value value;
  std::optional<Position> trailing;
};

// Checks the value at the front of `text`.
Parsed<Prefix> check_prefix(std::string_view text);

// Appends the text of `raw`, a checked string value with its quotes, decoded.
void decode_string(std::string_view raw, std::string& out);

}  // namespace detail
}  // namespace util::json
