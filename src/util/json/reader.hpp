#pragma once
// Typed reading of checked JSON with strict rules: exact keys, unknown keys
// skipped, repeated keys refused, integers checked against their width,
// records also accepted as arrays, and failure texts of the form
// "invalid type: string \"x\", expected i64 at line 1 column 9".
//
// Only what a record reads is built: the text is checked once, then each
// reader steps over the members it does not list. What typed reading
// allocates is bounded (see memory_bound) and charged before it is taken.
//
// A type becomes readable by specializing FromJson:
//
//   template <> struct util::json::FromJson<Chunk> {
//     static Parsed<Chunk> read(const Value& v) {
//       RecordReader r(v, "Chunk", {"chunk_index", "row_count", "byte_count"});
//       Chunk c;
//       c.chunk_index = r.required<std::int64_t>("chunk_index");
//       c.row_count = r.with_default<std::int64_t>("row_count", 0);
//       c.byte_count = r.optional<std::int64_t>("byte_count");
//       return r.finish(std::move(c));
//     }
//   };
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json/parser.hpp"
#include "util/json/value.hpp"
#include "util/result.hpp"

namespace util::json {

// The most memory that reading a text of `length` bytes holds, the text
// itself included: four times its length and 64 MiB. A typed reading that
// would take more is refused (ResourceExhausted).
constexpr std::size_t memory_bound(std::size_t length) {
  constexpr std::size_t slack = std::size_t{64} << 20;
  return length > (SIZE_MAX - slack) / 4 ? SIZE_MAX : 4 * length + slack;
}

// What a value is, as failure texts name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);

// "invalid type: {describe(value)}, expected {expected}". Placed after the
// value, or before it for an array or object (which the reader did not enter).
JsonError invalid_type(const Value& value, std::string_view expected);

// A failure placed just after the value (for custom readers' own checks).
JsonError error_after(const Value& value, std::string message);

// Specialize with `static Parsed<T> read(const Value&)`.
template <typename T>
struct FromJson;

template <>
struct FromJson<std::string> {
  static Parsed<std::string> read(const Value& value);
};

template <>
struct FromJson<bool> {
  static Parsed<bool> read(const Value& value);
};

// The text of a string value: a view of the input, or decoded into `buffer`
// (charged) where it holds an escape.
Parsed<std::string_view> string_text(const Value& value, std::string& buffer);

namespace detail {
// A JSON integer that fits `bits` (named "i{bits}" / "u{bits}" in failures).
Parsed<std::int64_t> read_signed(const Value& value, int bits);
Parsed<std::uint64_t> read_unsigned(const Value& value, int bits);
JsonError unknown_variant(const Value& value, const std::vector<std::string_view>& names);
JsonError expected_value(const Value& value);
// The number of elements of an array.
std::size_t count_elements(const Value& array);
// ResourceExhausted for a reading of a text of `length` bytes that needed more than `budget`.
kernel_error::Error budget_spent(std::size_t length, std::size_t budget);
}  // namespace detail

// ResourceExhausted for a reading of a text of `length` bytes for which the system refused memory.
kernel_error::Error memory_refused(std::size_t length);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct FromJson<T> {
  static Parsed<T> read(const Value& value) {
    constexpr int bits = static_cast<int>(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      auto number = detail::read_signed(value, bits);
      if (!number) return std::unexpected(std::move(number).error());
      return static_cast<T>(*number);
    } else {
      auto number = detail::read_unsigned(value, bits);
      if (!number) return std::unexpected(std::move(number).error());
      return static_cast<T>(*number);
    }
  }
};

template <typename T>
struct FromJson<std::vector<T>> {
  static Parsed<std::vector<T>> read(const Value& value) {
    if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    // Counted first: one allocation of the final size, charged before it is made.
    if (std::size_t count = detail::count_elements(value)) {
      if (auto room = charge(value, count * sizeof(T) + 32); !room) return std::unexpected(std::move(room).error());
      out.reserve(count);
    }
    Items elements(value);
    while (elements.next()) {
      auto item = FromJson<T>::read(elements.value());
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// A key given twice keeps its last value, as for any map.
template <typename T>
struct FromJson<std::unordered_map<std::string, T>> {
  static Parsed<std::unordered_map<std::string, T>> read(const Value& value) {
    if (value.kind != Kind::Object) return std::unexpected(invalid_type(value, "a map"));
    std::unordered_map<std::string, T> out;
    Items members(value);
    while (members.next()) {
      // A node with its key, the bucket it takes, and the allocator's overhead.
      constexpr std::size_t node = sizeof(typename std::unordered_map<std::string, T>::value_type) + 64;
      if (auto room = charge(members.value(), node + members.key().size()); !room)
        return std::unexpected(std::move(room).error());
      auto item = FromJson<T>::read(members.value());
      if (!item) return std::unexpected(std::move(item).error());
      out.insert_or_assign(std::string(members.key()), std::move(*item));
    }
    return out;
  }
};

template <typename E>
struct Variant {
  std::string_view text;
  E value;
};

// A unit enumeration from a JSON string equal to one variant's text.
// Another text: "unknown variant `x`, expected one of `A`, `B`, `C`";
// a value that is not a string: "expected value".
template <typename E>
Parsed<E> read_enum(const Value& value, std::initializer_list<Variant<E>> variants) {
  if (value.kind != Kind::String) return std::unexpected(detail::expected_value(value));
  std::string buffer;
  auto text = string_text(value, buffer);
  if (!text) return std::unexpected(std::move(text).error());
  for (const Variant<E>& variant : variants)
    if (variant.text == *text) return variant.value;
  std::vector<std::string_view> names;
  for (const Variant<E>& variant : variants) names.push_back(variant.text);
  return std::unexpected(detail::unknown_variant(value, names));
}

// How far a record given as an array may fall short of its member count.
enum class ArrayForm : std::uint8_t {
  optional_tail,  // it may end where every later member is optional or defaulted
  default_tail,   // it may end only where every later member is defaulted
};

// Reads one record from an object (by key) or an array (by position in
// `fields`, the record's members in table order). Call one getter for each
// listed field, in table order, then finish(). Getters never fail on their
// own: they give a placeholder and keep the failure; finish() reports the one
// met first in document order, as a streaming reader would. A key not in
// `fields` is skipped; a listed key given twice fails.
class RecordReader {
 public:
  RecordReader(const Value& value, std::string_view record_name, std::initializer_list<std::string_view> fields,
               ArrayForm array_form = ArrayForm::optional_tail);

  // Missing: "missing field `{key}`" (array form: "invalid length").
  template <typename T>
  T required(std::string_view key) {
    std::size_t index = 0;
    const Value* value = find(key, index);
    if (!value) {
      note_missing(key, index, Presence::required);
      return T{};
    }
    return keep(FromJson<T>::read(*value), index).value_or(T{});
  }

  // Missing or null: nullopt.
  template <typename T>
  std::optional<T> optional(std::string_view key) {
    std::size_t index = 0;
    const Value* value = find(key, index);
    if (!value) {
      note_missing(key, index, Presence::optional);
      return std::nullopt;
    }
    if (value->kind == Kind::Null) return std::nullopt;
    return keep(FromJson<T>::read(*value), index);
  }

  // Missing: `fallback`; null fails like any other wrong type.
  template <typename T>
  T with_default(std::string_view key, T fallback) {
    std::size_t index = 0;
    const Value* value = find(key, index);
    if (!value) {
      note_missing(key, index, Presence::defaulted);
      return fallback;
    }
    return keep(FromJson<T>::read(*value), index).value_or(std::move(fallback));
  }

  template <typename T>
  Parsed<T> finish(T record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  enum class Presence : std::uint8_t { required, optional, defaulted };

  const Value* find(std::string_view key, std::size_t& index);
  void note_missing(std::string_view key, std::size_t index, Presence presence);
  void note(JsonError error, std::size_t index);

  template <typename T>
  std::optional<T> keep(Parsed<T> parsed, std::size_t index) {
    if (parsed) return std::move(*parsed);
    note(std::move(parsed).error(), index);
    return std::nullopt;
  }

  const Value& value_;
  std::string_view record_name_;
  std::vector<std::string_view> fields_;
  std::vector<std::optional<Value>> slots_;  // by field index; none when not given
  ArrayForm array_form_;
  bool wrong_type_ = false;
  std::optional<JsonError> error_;
  std::size_t error_index_ = 0;  // orders failures at one position (missing fields)
};

// Reads a value of a text that util::json::parse checked, within the memory
// bound of that value's length unless a reading is already under way.
template <typename T>
Parsed<T> read_value(const Value& value) {
  if (detail::current_budget()) return FromJson<T>::read(value);
  detail::Budget budget(memory_bound(value.raw().size()) - value.raw().size());
  detail::BudgetScope scope(budget);
  return FromJson<T>::read(value);
}

// Reads `text` as one T, allocating at most `budget` bytes beyond the text.
// Failures (syntax, shape, then trailing characters) are InvalidArgument
// errors whose message is JsonError::to_string(); a reading that needs more
// than `budget`, or for which the system refuses memory, is ResourceExhausted.
template <typename T>
Result<T> read(std::string_view text, std::size_t budget) {
  try {
    auto prefix = detail::check_prefix(text);
    if (!prefix) return Err(prefix.error().to_error());
    detail::Budget allowed(budget);
    detail::BudgetScope scope(allowed);
    auto record = FromJson<T>::read(prefix->value);
    if (allowed.spent()) return Err(detail::budget_spent(text.size(), budget));
    if (!record) return Err(record.error().to_error());
    // A shape fault inside the value is found before the text after it.
    if (prefix->trailing) return Err(JsonError{"trailing characters", *prefix->trailing}.to_error());
    return std::move(*record);
  } catch (const std::bad_alloc&) {
    return Err(memory_refused(text.size()));
  }
}

// Reads `text` as one T within memory_bound(text.size()), the text included.
template <typename T>
Result<T> read(std::string_view text) {
  return read<T>(text, memory_bound(text.size()) - text.size());
}

}  // namespace util::json
