/*
 * Turns checked JSON values into C++ strings, booleans, integers, enum failures and records,
 * producing failure texts that carry positions. Numbers are first sorted by classify into
 * unsigned, signed, floating or out-of-range, and the integer readers check that class against the
 * target width. describe and format_float give the text that failure messages quote. String reads
 * charge the thread's reading budget before they allocate. RecordReader sorts a record's members
 * into slots in its constructor; the getters then read each slot and keep failures through note,
 * and finish reports the earliest one.
 */
#include "util/json/reader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "util/text.hpp"

namespace util::json {
namespace {

// A JSON number as typed reading sees it: integers that fit 64 bits keep
// their sign class; everything else is floating point.
struct Number {
  // out_of_range marks text too large for a double; tiny values that underflow become zero and
  // stay floating instead.
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating, out_of_range };
  Kind kind = Kind::floating;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

// Decimal exponent of the first significant digit; only tells an overflow
// from an underflow when the text does not fit a double.
long long magnitude(std::string_view text) {
  // The result counts integer digits, so "123.4e2" gives 3 + 2 = 5 and "0.004" gives -2 from its
  // two leading fraction zeros; "1e400" gives 401 (overflow) and "1e-400" gives -399 (underflow).
  std::size_t i = text.front() == '-' ? 1 : 0;
  std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  bool int_part_zero = i - int_start == 1 && text[int_start] == '0';
  long long result = int_part_zero ? 0 : static_cast<long long>(i - int_start);
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < text.size() && text[i] == '0') ++zeros, ++i;
    if (int_part_zero) result = -zeros;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    long long exponent = 0;
    // The exponent is capped at 10^9 so that accumulating a long run of digits cannot overflow
    // long long; any capped exponent is still far beyond a double's range.
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    result += negative ? -exponent : exponent;
  }
  return result;
}

Number classify(const Value& value) {
  std::string_view text = value.raw();
  Number number;
  // Integer text is parsed as an unsigned magnitude; a from_chars failure, such as more than 64
  // bits of digits, falls through to the floating path below.
  if (value.is_integer()) {
    bool negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t magnitude_value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude_value);
    if (ec == std::errc()) {
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
      if (!negative) {
        number.kind = Number::Kind::unsigned_integer;
        number.unsigned_value = magnitude_value;
        return number;
      }
      // Negative magnitudes up to 2^63 fit int64. 2^63 itself maps straight to the minimum,
      // because negating it as int64 would overflow.
      if (magnitude_value <= min_magnitude) {
        number.kind = Number::Kind::signed_integer;
        number.signed_value = magnitude_value == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(magnitude_value);
        return number;
      }
    }
    // Beyond 64 bits an integer is read as floating point.
  }
  // On out_of_range, magnitude tells overflow (positive) from underflow; an underflow becomes a
  // zero that keeps the text's sign.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number.float_value);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude(text) > 0) {
      number.kind = Number::Kind::out_of_range;
      return number;
    }
    number.float_value = text.front() == '-' ? -0.0 : 0.0;
  }
  number.kind = Number::Kind::floating;
  return number;
}

// Shortest text that reads back as the same double: plain decimals with at
// least one fraction digit ("12.0", "0.001") for moderate magnitudes,
// exponent form ("1e20", "1.5e-7") beyond them.
std::string format_float(double value) {
  char buffer[64];
  // Scientific to_chars without a precision gives the shortest round-trip digits, e.g. 123.45 as
  // "1.2345e+02". The mantissa digits "12345" and the exponent 2 are then laid out again.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading '+', so it is dropped first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Zero prints as "0.0", and negative zero as "-0.0" through the sign pushed above.
  if (digits == "0") return out + "0.0";

  int length = static_cast<int>(digits.size());
  // For 12.0, digits are "12" and exponent is 1, so point is 2 >= length and the result is "12" +
  // ".0". For 0.001, point is -2, giving "0." + "00" + "1". For 1.5e-7, point is -6 and the
  // exponent form is used.
  int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // fmt prints the exponent without '+' or padding, giving "1e20" rather than "1e+20".
    out += fmt::format("e{}", exponent);
  }
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", number.unsigned_value);
    case Number::Kind::signed_integer: return fmt::format("integer `{}`", number.signed_value);
    case Number::Kind::floating:
    case Number::Kind::out_of_range: break;
  }
  // Both floating kinds fall through to the double form.
  return fmt::format("floating point `{}`", format_float(number.float_value));
}

// "i8", "i16", "i32", "i64" and the same with "u"; named without formatting,
// as every integer read names its type.
std::string_view integer_name(bool is_signed, int bits) {
  static constexpr std::string_view names[2][4] = {{"u8", "u16", "u32", "u64"}, {"i8", "i16", "i32", "i64"}};
  // Widths up to 8 bits name the 8-bit type, up to 16 the 16-bit one, up to 32 the 32-bit one;
  // anything wider is named as 64.
  int index = bits <= 8 ? 0 : bits <= 16 ? 1 : bits <= 32 ? 2 : 3;
  return names[is_signed ? 1 : 0][index];
}

// The number of a value expected to be an integer, or the failure to report.
Parsed<Number> integer_number(const Value& value, std::string_view expected) {
  // A non-number fails as a wrong type, and a number too large for a double fails as out of range.
  // Any floating reading (a fraction, an exponent, or an integer beyond 64 bits) fails as a wrong
  // type quoting its double form, e.g. "invalid type: floating point `1.5`, expected i32".
  if (value.kind != Kind::Number) return std::unexpected(invalid_type(value, expected));
  Number number = classify(value);
  if (number.kind == Number::Kind::out_of_range) return std::unexpected(error_after(value, "number out of range"));
  if (number.kind == Number::Kind::floating)
    return std::unexpected(error_after(
        value, fmt::format("invalid type: {}, expected {}", describe_number(number), expected)));
  return number;
}

// Used when an integer lies outside the target width, e.g. 300 for u8 gives "invalid value:
// integer `300`, expected u8".
JsonError invalid_value(const Value& value, const Number& number, std::string_view expected) {
  return error_after(value, fmt::format("invalid value: {}, expected {}", describe_number(number), expected));
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      Number number = classify(value);
      // Too large to describe as a double; the reader fails it as out of range.
      if (number.kind == Number::Kind::out_of_range) return fmt::format("number `{}`", value.raw());
      return describe_number(number);
    }
    case Kind::String: return "string " + text::debug_quote(value.text());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

JsonError invalid_type(const Value& value, std::string_view expected) {
  // A number too large for a double reports "number out of range" whatever was expected, as
  // integer_number does.
  if (value.kind == Kind::Number && classify(value).kind == Number::Kind::out_of_range)
    return error_after(value, "number out of range");
  bool container = value.kind == Kind::Array || value.kind == Kind::Object;
  return JsonError{fmt::format("invalid type: {}, expected {}", describe(value), expected),
                   container ? value.start : value.end};
}

JsonError error_after(const Value& value, std::string message) { return JsonError{std::move(message), value.end}; }

kernel_error::Error memory_refused(std::size_t length) {
  return kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted)
      .format("the system refused memory for reading the JSON text of {} bytes", length);
}

Parsed<std::string_view> string_text(const Value& value, std::string& buffer) {
  std::string_view raw = value.raw();
  // Only strings holding a backslash are decoded into buffer. The raw length plus 32 is charged
  // first, and decoding JSON escapes never makes a text longer than its raw form.
  if (value.kind == Kind::String && raw.find('\\') != std::string_view::npos) {
    if (auto room = charge(value, raw.size() + 32); !room) return std::unexpected(std::move(room).error());
  }
  return value.text(buffer);
}

Parsed<std::string> FromJson<std::string>::read(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  std::string buffer;
  auto text = string_text(value, buffer);
  if (!text) return std::unexpected(std::move(text).error());
  // A text decoded into buffer was charged already and is returned as it is; a view of the input
  // is copied below.
  if (text->data() == buffer.data()) return buffer;
  // Texts up to 15 bytes are held within the string itself.
  if (text->size() > 15)
    if (auto room = charge(value, text->size() + 32); !room) return std::unexpected(std::move(room).error());
  return std::string(*text);
}

Parsed<bool> FromJson<bool>::read(const Value& value) {
  if (value.kind != Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean();
}

namespace detail {

Parsed<std::int64_t> read_signed(const Value& value, int bits) {
  std::string_view name = integer_name(true, bits);
  auto number = integer_number(value, name);
  if (!number) return std::unexpected(std::move(number).error());
  // For 64 bits the limit is taken directly, since shifting 1 by 63 in int64 would overflow; bits
  // 8 gives max 127 and min -128.
  std::int64_t max = bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
  std::int64_t min = -max - 1;
  // Non-negative text always classifies as unsigned, so only the upper bound applies to it, and
  // negative text only needs the lower one.
  if (number->kind == Number::Kind::unsigned_integer) {
    if (number->unsigned_value > static_cast<std::uint64_t>(max))
      return std::unexpected(invalid_value(value, *number, name));
    return static_cast<std::int64_t>(number->unsigned_value);
  }
  if (number->signed_value < min) return std::unexpected(invalid_value(value, *number, name));
  return number->signed_value;
}

Parsed<std::uint64_t> read_unsigned(const Value& value, int bits) {
  std::string_view name = integer_name(false, bits);
  auto number = integer_number(value, name);
  if (!number) return std::unexpected(std::move(number).error());
  // Shifting by 64 is undefined, so the 64-bit maximum is taken directly. Any negative integer
  // fails, e.g. -1 for u16 gives "invalid value: integer `-1`, expected u16".
  std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  if (number->kind == Number::Kind::signed_integer || number->unsigned_value > max)
    return std::unexpected(invalid_value(value, *number, name));
  return number->unsigned_value;
}

JsonError unknown_variant(const Value& value, const std::vector<std::string_view>& names) {
  std::string expected;
  // One name gives "`A`", two give "`A` or `B`", and more give "one of `A`, `B`, `C`";
  // value.text() quotes the decoded string.
  if (names.empty()) {
    return error_after(value, fmt::format("unknown variant `{}`, there are no variants", value.text()));
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return error_after(value, fmt::format("unknown variant `{}`, expected {}", value.text(), expected));
}

// The reader looked at the value's first byte and found no string there.
JsonError expected_value(const Value& value) {
  // Column + 1 places the failure on the value's first byte, which the reader looked at without
  // reading.
  return JsonError{"expected value", Position{value.start.line, value.start.column + 1}};
}

std::size_t count_elements(const Value& array) {
  std::size_t count = 0;
  // Counting walks the whole array once, skipping each element, before any element is read.
  Items elements(array);
  while (elements.next()) ++count;
  return count;
}

kernel_error::Error budget_spent(std::size_t length, std::size_t budget) {
  return kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted)
      .format("reading the JSON text of {} bytes needs more than the {} bytes of memory allowed for it", length,
              budget);
}


}  // namespace detail

RecordReader::RecordReader(const Value& value, std::string_view record_name,
                           std::initializer_list<std::string_view> fields, ArrayForm array_form)
    : value_(value), record_name_(record_name), fields_(fields), slots_(fields.size()),
      array_form_(array_form) {
  // Unlisted keys are passed over without reading their values. The first occurrence of a listed
  // key fills its slot, and each later one notes a duplicate failure placed after its key.
  if (value.kind == Kind::Object) {
    Items members(value);
    while (members.next()) {
      auto field = std::find(fields_.begin(), fields_.end(), members.key());
      if (field == fields_.end()) continue;
      auto index = static_cast<std::size_t>(field - fields_.begin());
      if (slots_[index]) {
        note(JsonError{fmt::format("duplicate field `{}`", members.key()), members.after_key()}, index);
      } else {
        slots_[index] = members.value();
      }
    }
  } else if (value.kind == Kind::Array) {
    Items elements(value);
    // Elements fill slots by position. An array shorter than the field list leaves trailing slots
    // empty, which note_missing judges when the getters run.
    for (std::size_t i = 0; elements.next(); ++i) {
      if (i == fields_.size()) {
        // The reader stops on the first element the record has no place for.
        const Position& extra = elements.value().start;
        // Index fields_.size() sorts this failure after any field failure at the same position.
        note(JsonError{"trailing characters", Position{extra.line, extra.column + 1}}, fields_.size());
        break;
      }
      slots_[i] = elements.value();
    }
  } else {
    // With the wrong kind, find returns null for every key and note_missing stays silent, so the
    // type failure is the only one reported.
    wrong_type_ = true;
    note(invalid_type(value, fmt::format("struct {}", record_name)), 0);
  }
}

const Value* RecordReader::find(std::string_view key, std::size_t& index) {
  auto field = std::find(fields_.begin(), fields_.end(), key);
  // An unlisted key gets index fields_.size(), which note_missing treats as a programming error.
  index = static_cast<std::size_t>(field - fields_.begin());
  if (field == fields_.end() || wrong_type_ || !slots_[index]) return nullptr;
  return &*slots_[index];
}

void RecordReader::note_missing(std::string_view key, std::size_t index, Presence presence) {
  if (wrong_type_) return;
  if (index == fields_.size()) {
    // Debug builds stop here; other builds place the failure at the record's start.
    assert(false && "field not listed in the record");
    note(JsonError{fmt::format("field `{}` is not listed in struct {}", key, record_name_), value_.start}, index);
    return;
  }
  // In object form only required fields can fail by being absent; optional and defaulted ones are
  // simply left off.
  if (value_.kind == Kind::Object) {
    if (presence == Presence::required) note(JsonError{fmt::format("missing field `{}`", key), value_.end}, index);
    return;
  }
  bool may_be_left_off = presence == Presence::defaulted ||
                         (presence == Presence::optional && array_form_ == ArrayForm::optional_tail);
  if (may_be_left_off) return;
  // For a 3-field record given as [1] with all fields required, fields 1 and 2 both note at
  // value_.end with indexes 1 and 2. note keeps index 1, giving "invalid length 1, expected struct
  // X with 3 elements".
  std::size_t count = fields_.size();
  note(JsonError{fmt::format("invalid length {}, expected struct {} with {} element{}", index, record_name_,
                             count, count == 1 ? "" : "s"),
                 value_.end},
       index);
}

void RecordReader::note(JsonError error, std::size_t index) {
  if (error_ && std::pair(error_->position, error_index_) <= std::pair(error.position, index)) return;
  error_ = std::move(error);
  error_index_ = index;
}

}  // namespace util::json
