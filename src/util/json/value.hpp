#pragma once
// The parsed form of a JSON text: a small tree that keeps what typed reading
// needs and a DOM usually drops: repeated keys, numbers as written, positions.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_error/error.hpp"

namespace util::json {

// A place in the text. `line` counts from 1. `column` is the number of bytes of
// that line the reader has taken in, so a fault is placed where the reader
// stands when it notices it: just after a value it read (the column of the
// value's last byte), on a byte it looked at without reading it (that byte's
// column), or before an opening bracket it did not enter (column 0 at the
// start of a line). Positions order like the offsets they stand for.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;

  friend auto operator<=>(const Position&, const Position&) = default;
};

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;         // Boolean
  bool is_integer = false;      // Number: written without fraction or exponent
  std::string text;             // String: decoded UTF-8; Number: as written
  std::vector<Value> elements;  // Array
  std::vector<Member> members;  // Object: document order, repeated keys kept
  Position start;               // before the first byte
  Position end;                 // after the last byte
};

struct Member {
  std::string key;
  Position after_key;  // where the reader stood when it looked for the ':'
  Value value;
};

// The value of the last member named `key` of an object; null when there is none.
const Value* last_member(const Value& object, std::string_view key);

// A reading failure with the place it was found.
struct JsonError {
  std::string message;
  Position position;

  // "{message} at line {} column {}"
  std::string to_string() const;
  // InvalidArgument carrying to_string(); callers re-kind it as they need.
  kernel_error::Error to_error() const;
};

template <typename T>
using Parsed = std::expected<T, JsonError>;

}  // namespace util::json
