#pragma once
// A value of a checked JSON text, read on demand: a view of its bytes with the
// positions that typed reading reports. Nothing of the text is copied until a
// reader asks for it, so members that no record reads cost no memory.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// One value of a text that util::json::parse (or typed reading) has checked.
// It views that text, which must outlive it; copies are cheap.
class Value {
 public:
  Kind kind = Kind::Null;
  Position start;  // before the first byte
  Position end;    // after the last byte

  Value() = default;
  Value(Kind kind, Position start, Position end, std::string_view raw)
      : kind(kind), start(start), end(end), raw_(raw) {}

  bool boolean() const { return raw_ == "true"; }
  // Number: written without fraction or exponent.
  bool is_integer() const;
  // String: the decoded UTF-8 text; Number: as written.
  std::string text() const;
  // The same, as a view of the input where the string holds no escape, else
  // decoded into `buffer`.
  std::string_view text(std::string& buffer) const;
  // The value's bytes as written.
  std::string_view raw() const { return raw_; }

 private:
  std::string_view raw_;
};

// The elements of an array or the members of an object, one at a time, each
// found by skipping over the one before it (nothing is kept of it).
class Items {
 public:
  explicit Items(const Value& container);
  ~Items();
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;

  // Steps to the next element or member; false after the last (or when the
  // reading's memory is spent on a key that needs decoding).
  bool next();
  const Value& value() const { return value_; }
  // Object members: the decoded key, and where the reader stood when it
  // looked for the ':' after it.
  std::string_view key() const { return key_; }
  Position after_key() const { return after_key_; }

 private:
  void skip_whitespace();
  Position here() const;

  std::string_view text_;  // the container's bytes
  std::size_t pos_ = 1;    // after the opening bracket
  std::uint32_t line_;
  std::int64_t line_start_;  // offset in text_ where line_ starts (negative when before text_)
  bool object_;
  Value value_;
  std::string_view key_;
  std::string key_buffer_;  // keys that hold escapes, decoded
  std::size_t key_charge_ = 0;  // taken from the reading's budget for key_buffer_
  Position after_key_;
};

// The value of the last member named `key` of an object; none when there is none.
std::optional<Value> last_member(const Value& object, std::string_view key);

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

// Takes `bytes` of the memory that the typed reading under way on this
// thread may allocate, before they are allocated; the failure to report
// (placed after `at`) once that memory is spent. Readers that build
// something whose size the text decides (a vector, a long string, decoded
// bytes) call it first.
Parsed<void> charge(const Value& at, std::size_t bytes);

namespace detail {

// The memory that the typed reading of one text may allocate: what is taken
// counts until it is given back; once a take is refused, every later one is.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // False, now and for every later call, when `bytes` more would pass the limit.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }
  bool spent() const { return spent_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  bool spent_ = false;
};

// Makes `budget` the one that charge() takes from on this thread while it
// lives (without one, charge() always succeeds).
class BudgetScope {
 public:
  explicit BudgetScope(Budget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* previous_;
};

// The budget of the reading under way on this thread; null when there is none.
Budget* current_budget();

}  // namespace detail

}  // namespace util::json
