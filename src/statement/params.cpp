/*
 * Turns each TypedValue kind into the SEA parameter pair: a type name and a text value, with no
 * value for Null. Numbers become locale-independent text. Dates and times become zero-padded date
 * and time text, and DECIMAL keeps its stored type unless the literal needs a larger scale. Binary
 * is refused with an error that describes the workaround. Every kind is handled, which is checked
 * at compile time.
 */
#include "statement/params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "util/time.hpp"

namespace statement::params {

namespace {

using kernel_error::Error;
using spec::TypedValue;

constexpr std::string_view kBinaryRefused =
    "TypedValue::Binary cannot currently be bound through SEA's parameters array (server-side limitation; the "
    "BINARY type itself works everywhere else \u2014 `X'cafe'` literals, CAST(... AS BINARY), BINARY result "
    "columns). Workaround: hex-encode the bytes, bind them as TypedValue::String, and wrap the marker with "
    "unhex(?) in your SQL (e.g. `INSERT INTO t VALUES (unhex(?))`).";

template <typename I>
std::string integer_text(I value) {
  // 24 bytes hold any 64-bit integer: at most 20 characters including the sign.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

// Shortest digits that read back as the same value, laid out positionally
// (never with an exponent); to_chars is locale-independent.
template <typename F>
std::string float_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form gives the shortest round-trip digits; the code below only moves the decimal
  // point. For example, 1234.5 gives "1.2345e+03".
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  std::string_view exp_text = text.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // to_chars always writes the exponent's sign
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  const int n = static_cast<int>(digits.size());
  // No fraction: for example, 100.0 gives "1e+02", digits "1", exponent 2, and the result is "100"
  // after two zeros are appended.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    // Negative exponent: for "1.25e-03", the digits are "125" and two zeros follow "0.", giving
    // "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// "%Y-%m-%d": the year zero-padded to four digits, signed outside 0..9999.
std::string date_text(const std::chrono::year_month_day& date) {
  // For example, year -5 gives "-0005", year 12345 gives "+12345" and year 987 gives "0987".
  const int year = static_cast<int>(date.year());
  std::string year_text;
  if (year < 0)
    year_text = fmt::format("-{:04}", -year);
  else if (year > 9999)
    year_text = fmt::format("+{}", year);
  else
    year_text = fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}", year_text, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// "%H:%M:%S%.f": the fraction in 3, 6 or 9 digits, whichever is exact; none when zero.
std::string time_text(std::chrono::nanoseconds time) {
  // For example, 3723 s gives "01:02:03" followed by whatever fraction_text makes of the
  // nanoseconds.
  const auto total = time.count();
  const auto seconds = total / 1'000'000'000;
  const auto nanos = total % 1'000'000'000;
  return fmt::format("{:02}:{:02}:{:02}{}", seconds / 3600, seconds / 60 % 60, seconds % 60,
                     util::time::fraction_text(nanos));
}

// Optional sign and digits, within 32 bits.
std::optional<std::int32_t> read_exponent(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stopping at INT32_MAX + 1 lets "-2147483648" through while keeping the int64 accumulator far
    // from overflow.
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The stored DECIMAL type, widened when the literal carries more fraction
// digits than its scale (so the value is not rounded on the way in).
std::string decimal_type_name(const TypedValue::Decimal& d) {
  const std::string stored = fmt::format("DECIMAL({},{})", d.precision, d.scale);
  std::string_view literal = d.value;
  if (!literal.empty() && (literal.front() == '+' || literal.front() == '-')) literal.remove_prefix(1);
  std::string_view mantissa = literal;
  std::int64_t exponent = 0;
  if (auto e = literal.find_first_of("eE"); e != std::string_view::npos) {
    auto parsed = read_exponent(literal.substr(e + 1));
    // An exponent that cannot be read keeps the stored type unchanged.
    if (!parsed) return stored;
    exponent = *parsed;
    mantissa = literal.substr(0, e);
  }
  std::string_view integer_digits = mantissa, fraction_digits;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    integer_digits = mantissa.substr(0, dot);
    fraction_digits = mantissa.substr(dot + 1);
  }
  const auto first_nonzero = integer_digits.find_first_not_of('0');
  // Leading zeros are not significant; for example, "007.5" has one significant integer digit.
  const std::int64_t integer_significant =
      first_nonzero == std::string_view::npos ? 0 : static_cast<std::int64_t>(integer_digits.size() - first_nonzero);
  // The scale needed is the number of fraction digits minus the exponent. For example, "12.3e-2"
  // has a mantissa "12.3" and exponent -2, so it needs scale 3, and its precision is max(3, 3, 1)
  // = 3.
  const std::int64_t needed_scale = static_cast<std::int64_t>(fraction_digits.size()) - exponent;
  const std::int64_t scale = std::max<std::int64_t>(needed_scale, 0);
  const std::int64_t significant = integer_significant + static_cast<std::int64_t>(fraction_digits.size());
  // Precision is at least the scale and at least 1.
  const std::int64_t precision = std::max<std::int64_t>({significant, scale, 1});
  // Types beyond 38 digits keep the stored type unchanged.
  if (needed_scale > 38 || precision > 38) return stored;
  // Only widens. For example, "1.2345" stored as DECIMAL(5,2) becomes DECIMAL(5,4); a stored scale
  // of 4 or more keeps the stored type.
  if (d.scale < scale) return fmt::format("DECIMAL({},{})", precision, scale);
  return stored;
}

SeaPayload payload(std::string type, std::optional<std::string> value) { return {std::move(type), std::move(value)}; }

}  // namespace

Result<SeaPayload> typed_value_to_sea_payload(const TypedValue& typed) {
  return std::visit(
      [](const auto& v) -> Result<SeaPayload> {
        using V = std::decay_t<decltype(v)>;
        // Null goes out as STRING with no value.
        if constexpr (std::is_same_v<V, TypedValue::Null>) return payload("STRING", std::nullopt);
        else if constexpr (std::is_same_v<V, TypedValue::Bool>) return payload("BOOLEAN", v.value ? "true" : "false");
        else if constexpr (std::is_same_v<V, TypedValue::Int8>) return payload("TINYINT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::Int16>) return payload("SMALLINT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::Int32>) return payload("INT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::Int64>) return payload("BIGINT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::UInt8>) return payload("SMALLINT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::UInt16>) return payload("INT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::UInt32>) return payload("BIGINT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::UInt64>) return payload("BIGINT", integer_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::Float32>) return payload("FLOAT", float_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::Float64>) return payload("DOUBLE", float_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::String>) return payload("STRING", v.value);
        else if constexpr (std::is_same_v<V, TypedValue::Binary>)
          return Err(Error::invalid_argument().message(kBinaryRefused));
        else if constexpr (std::is_same_v<V, TypedValue::Decimal>) return payload(decimal_type_name(v), v.value);
        else if constexpr (std::is_same_v<V, TypedValue::Date>) return payload("DATE", date_text(v.value));
        else if constexpr (std::is_same_v<V, TypedValue::Timestamp>)
          return payload("TIMESTAMP", date_text(v.value.date) + " " + time_text(v.value.time));
        else if constexpr (std::is_same_v<V, TypedValue::TimestampNtz>)
          return payload("TIMESTAMP_NTZ", date_text(v.value.date) + " " + time_text(v.value.time));
        else if constexpr (std::is_same_v<V, TypedValue::TimestampLtz>)
          return payload("TIMESTAMP_LTZ", date_text(v.value.date) + "T" + time_text(v.value.time) + "Z");
        else if constexpr (std::is_same_v<V, TypedValue::Interval>) return payload("INTERVAL", v.value);
        else if constexpr (std::is_same_v<V, TypedValue::Variant>) return payload("STRING", v.value);
        else if constexpr (std::is_same_v<V, TypedValue::Geography> || std::is_same_v<V, TypedValue::Geometry>)
          return payload("STRING", v.wkt);
        else static_assert(sizeof(V) == 0, "every kind is encoded");
      },
      typed.value);
}

}  // namespace statement::params
