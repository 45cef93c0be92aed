/*
 * Parses a parameter given as a SQL type name and an optional text into a TypedValue.
 * parse_typed_value matches the ASCII-uppercased type name and hands the text to a parser for that
 * kind. Integers and floats are scanned by hand so that only plain decimal syntax passes and each
 * failure carries a fixed reason; floats are then converted with std::from_chars. GEOGRAPHY and
 * GEOMETRY combine an SRID from the type name with one from an EWKT prefix.
 */
#include "statement/params_codec.hpp"

#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <type_traits>

#include "util/text.hpp"
#include "util/time.hpp"

namespace statement::params_codec {

namespace {

using spec::DateTime;
using spec::TypedValue;
using util::text::debug_quote;

kernel_error::Error invalid(std::string_view message) {
  return kernel_error::Error::invalid_argument().message(message);
}
template <typename... Args>
kernel_error::Error invalid_msg(fmt::format_string<Args...> format, Args&&... args) {
  return kernel_error::Error::invalid_argument().format(format, std::forward<Args>(args)...);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII a-z is changed, byte by byte, so the result never depends on the C locale and
// non-ASCII bytes pass through untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Optional sign (a "-" only for signed types) and one or more digits; the
// reasons name the first fault met, reading from the left.
template <typename T>
std::expected<T, std::string_view> parse_integer(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  constexpr std::string_view kInvalidDigit = "invalid digit found in string";
  bool negative = false;
  std::size_t i = 0;
  // A "-" is taken only when T is signed, so for an unsigned type "-1" reports an invalid digit; a
  // lone sign is an invalid digit too.
  if (text[0] == '+' || (std::is_signed_v<T> && text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::unexpected(kInvalidDigit);
  }
  T value = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::unexpected(kInvalidDigit);
    const T digit = static_cast<T>(text[i] - '0');
    // Negative numbers are built downward by subtracting digits so the most negative value fits:
    // for int8_t, "-128" goes 0, -1, -12, -128, while "128" overflows on the last add.
    if (negative) {
      if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_sub_overflow(value, digit, &value))
        return std::unexpected("number too small to fit in target type");
    } else {
      if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_add_overflow(value, digit, &value))
        return std::unexpected("number too large to fit in target type");
    }
  }
  return value;
}

template <typename T, typename Kind>
Result<TypedValue> integer_value(std::string_view label, std::string_view text) {
  auto parsed = parse_integer<T>(text);
  if (!parsed) return Err(invalid_msg("invalid {} literal {}: {}", label, debug_quote(text), parsed.error()));
  return TypedValue{Kind{*parsed}};
}

// Float syntax, then the nearest value of the width. A magnitude beyond the
// width reads as infinite, one below it as zero.
template <typename F>
Result<F> float_value(std::string_view label, std::string_view text) {
  if (text.empty()) return Err(invalid_msg("invalid {} literal {}: cannot parse float from empty string", label, debug_quote(text)));
  auto bad = [&] { return Err(invalid_msg("invalid {} literal {}: invalid float literal", label, debug_quote(text))); };
  auto non_finite = [&] { return Err(invalid_msg("non-finite {} literal {}", label, debug_quote(text))); };

  std::size_t i = 0;
  // The sign is set aside before the non-finite check, so "-inf" and "+NaN" are refused as
  // non-finite rather than as bad syntax, in any letter case.
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') i = 1;
  const std::string rest = util::text::to_ascii_lower(text.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return non_finite();

  // The hand scan accepts only [+-]digits[.digits][(e|E)[+-]digits] with at least one mantissa
  // digit, so "1." and ".5" pass and "." or "0x1p3" fail before from_chars sees the text.
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::size_t int_digits = i - int_start;
  std::size_t frac_start = i, frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    frac_start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_digits = i - frac_start;
  }
  if (int_digits + frac_digits == 0) return bad();
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const std::size_t exp_start = i;
    while (i < text.size() && is_digit(text[i])) {
      // The exponent is clamped at one billion so a long exponent cannot overflow int64_t; the
      // clamp keeps the sign of order + exponent used below.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
      ++i;
    }
    if (i == exp_start) return bad();
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return bad();

  // std::from_chars does not take a leading "+", so it is skipped; a leading "-" is left for
  // from_chars to read.
  std::string_view number = text.substr(text[0] == '+' ? 1 : 0);
  F value{};
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decimal order of the first non-zero digit tells overflow from underflow.
    std::int64_t order = 0;
    bool found = false;
    // Example: "00120.5e-400" has int_digits 5 and its first non-zero digit at k 2, so order is 5
    // - 1 - 2 = 2, and 2 + (-400) < 0 gives zero.
    for (std::size_t k = 0; k < int_digits && !found; ++k)
      if (text[int_start + k] != '0') order = static_cast<std::int64_t>(int_digits - 1 - k), found = true;
    for (std::size_t k = 0; k < frac_digits && !found; ++k)
      if (text[frac_start + k] != '0') order = -static_cast<std::int64_t>(k + 1), found = true;
    // An overflow becomes infinity and is then refused as non-finite below, so "1e400" for DOUBLE
    // fails; an underflow becomes a signed zero and is accepted.
    value = order + exponent >= 0 ? std::numeric_limits<F>::infinity() : F{0};
    if (negative) value = -value;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return bad();
  }
  if (!std::isfinite(value)) return non_finite();
  return value;
}

// ---- dates and times

std::optional<DateTime> read_timestamp(std::string_view text) {
  // With an offset: RFC 3339 ("T", "t" or a space between date and time;
  // "Z" or "+hh:mm"), which also covers "%Y-%m-%d %H:%M:%S%.f%:z".
  if (auto utc = util::time::read_date_time(text, "Tt ", true)) return utc;
  // Only when the offset form fails is one trailing "Z" dropped and the text read with no offset;
  // this second read allows a space or an uppercase "T" but not a lowercase "t".
  if (text.ends_with('Z')) text.remove_suffix(1);
  return util::time::read_date_time(text, " T", false);
}

}  // namespace

Result<TypedValue> parse_date(std::string_view value) {
  auto date = util::time::read_date(value);
  if (!date) return Err(invalid_msg("invalid DATE literal {}: {}", debug_quote(value), date.error().reason()));
  return TypedValue{TypedValue::Date{*date}};
}

Result<TypedValue> parse_timestamp(std::string_view value) {
  auto parsed = read_timestamp(value);
  if (!parsed) return Err(invalid_msg("invalid TIMESTAMP literal {}", debug_quote(value)));
  return TypedValue{TypedValue::Timestamp{*parsed}};
}

Result<TypedValue> parse_timestamp_ltz(std::string_view value) {
  auto parsed = read_timestamp(value);
  if (!parsed) return Err(invalid_msg("invalid TIMESTAMP_LTZ literal {}", debug_quote(value)));
  return TypedValue{TypedValue::TimestampLtz{*parsed}};
}

Result<Ewkt> parse_ewkt_with_type_srid(std::string_view type_name, std::string_view base_name,
                                       std::string_view value) {
  using util::text::trim_start_unicode;
  using util::text::trim_unicode;
  std::optional<std::int32_t> type_srid;
  const std::string upper = upper_ascii(type_name);
  // A type name longer than the base is taken as "BASE(srid)": for "GEOMETRY(3857)" the slice
  // starts at index 9 and has length 14 - 8 - 2 = 4, giving "3857", trimmed before parsing.
  if (upper.size() > base_name.size()) {
    // "BASE(...)": the caller has checked the parentheses.
    const std::string_view inside = std::string_view(upper).substr(base_name.size() + 1,
                                                                   upper.size() - base_name.size() - 2);
    auto srid = parse_integer<std::int32_t>(trim_unicode(inside));
    if (!srid) return Err(invalid_msg("invalid {} SRID {}: {}", base_name, debug_quote(inside), srid.error()));
    type_srid = *srid;
  }

  std::optional<std::int32_t> value_srid;
  std::string_view body = value;
  // The prefix is matched case-insensitively after leading whitespace; without a prefix the body
  // is the value exactly as given.
  const std::string_view lead = trim_start_unicode(value);
  if (lead.size() >= 5 && util::text::equals_ignore_ascii_case(lead.substr(0, 5), "SRID=")) {
    const auto semicolon = lead.find(';', 5);
    if (semicolon == std::string_view::npos)
      return Err(invalid_msg("malformed EWKT: missing ';' after SRID prefix: {}", debug_quote(value)));
    const std::string_view srid_text = trim_unicode(lead.substr(5, semicolon - 5));
    auto srid = parse_integer<std::int32_t>(srid_text);
    if (!srid) return Err(invalid_msg("invalid EWKT SRID {}: {}", debug_quote(srid_text), srid.error()));
    value_srid = *srid;
    // Only leading whitespace after ";" is removed; trailing whitespace stays in the returned WKT.
    body = trim_start_unicode(lead.substr(semicolon + 1));
  }
  // The blank check uses a trimmed view, so a body of only whitespace, or "SRID=4326;" alone, is
  // refused.
  if (trim_unicode(body).empty())
    return Err(invalid_msg("{} binding has empty WKT body (value: {})", base_name, debug_quote(value)));
  if (type_srid && value_srid && *type_srid != *value_srid)
    return Err(invalid_msg("SRID mismatch: {} type-name says {} but value EWKT prefix says {}", base_name,
                           *type_srid, *value_srid));
  // When both SRIDs are present they are equal by now; when only one is present it is used, and
  // when neither is, the result has no SRID.
  return Ewkt{type_srid ? type_srid : value_srid, std::string(body)};
}

Result<TypedValue> parse_i8(std::string_view value) {
  return integer_value<std::int8_t, TypedValue::Int8>("TINYINT", value);
}

Result<TypedValue> parse_f64(std::string_view value) {
  KERNEL_ASSIGN_OR_RETURN(double parsed, float_value<double>("DOUBLE", value));
  return TypedValue{TypedValue::Float64{parsed}};
}

namespace {

// Called only for type names starting with "DECIMAL(" in any ASCII case, so an "(" is always
// found; the closing paren is the last ")".
Result<TypedValue> parse_decimal(std::string_view type_name, std::string_view value) {
  const std::string quoted_type = debug_quote(type_name);
  const auto open = type_name.find('(');
  const auto close = type_name.rfind(')');
  if (close == std::string_view::npos || close < open)
    return Err(invalid_msg("DECIMAL type missing closing paren: {}", quoted_type));
  std::vector<std::string_view> pieces;
  std::string_view inner = type_name.substr(open + 1, close - open - 1);
  // Splits the text inside the parens at every comma and trims each piece: "DECIMAL(10, 2)" gives
  // "10" and "2", while "DECIMAL()" gives one empty piece that then fails as an empty integer.
  for (std::size_t start = 0;;) {
    const auto comma = inner.find(',', start);
    pieces.push_back(util::text::trim_unicode(inner.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() > 2) return Err(invalid_msg("DECIMAL type must have one or two parameters: {}", quoted_type));
  // Precision is read as uint8_t, so "300" fails as too large before the 1..=38 check; a scale of
  // "-1" parses as int8_t and is refused by the range check.
  auto precision = parse_integer<std::uint8_t>(pieces[0]);
  if (!precision) return Err(invalid_msg("invalid DECIMAL precision {}: {}", quoted_type, precision.error()));
  std::int8_t scale = 0;
  if (pieces.size() == 2) {
    auto parsed = parse_integer<std::int8_t>(pieces[1]);
    if (!parsed) return Err(invalid_msg("invalid DECIMAL scale {}: {}", quoted_type, parsed.error()));
    scale = *parsed;
  }
  if (*precision < 1 || *precision > 38)
    return Err(invalid_msg("DECIMAL precision must be in 1..=38: {}", quoted_type));
  if (scale < 0 || scale > static_cast<int>(*precision))
    return Err(invalid_msg("DECIMAL scale must be in 0..=precision: {}", quoted_type));

  // [+-]digits[.digits][(e|E)[+-]digits]
  std::size_t i = 0;
  // Each part needs at least one digit, so unlike FLOAT "5." and ".5" are refused; the digit count
  // is not compared with the precision, and the literal is stored as written.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < value.size() && is_digit(value[i])) ++i;
    return i > start;
  };
  bool ok = true;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  ok = digits();
  if (ok && i < value.size() && value[i] == '.') ++i, ok = digits();
  if (ok && i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
    ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    ok = digits();
  }
  if (!ok || i != value.size()) return Err(invalid_msg("invalid DECIMAL literal {}", debug_quote(value)));
  return TypedValue{TypedValue::Decimal{*precision, scale, std::string(value)}};
}

// "NAME" alone, or "NAME(" ... ")".
bool is_spatial(std::string_view upper, std::string_view base) {
  if (upper == base) return true;
  return upper.size() > base.size() + 1 && upper.starts_with(base) && upper[base.size()] == '(' && upper.ends_with(')');
}

bool is_compound(std::string_view upper) {
  for (std::string_view base : {"ARRAY", "MAP", "STRUCT"}) {
    if (!upper.starts_with(base)) continue;
    // A base counts only when the type name ends there or goes on with "(" or "<", so "ARRAY<INT>"
    // is compound while "MAPPING" is not.
    if (upper.size() == base.size() || upper[base.size()] == '(' || upper[base.size()] == '<') return true;
  }
  return false;
}

}  // namespace

Result<TypedValue> parse_typed_value(std::string_view type_name, std::optional<std::string_view> value) {
  if (!value) return TypedValue{};
  const std::string_view text = *value;
  const std::string upper = upper_ascii(type_name);

  // VOID gives Null even when a text is present.
  if (upper == "VOID") return TypedValue{};
  if (upper == "BOOLEAN" || upper == "BOOL") {
    // The text is matched case-insensitively against exactly true, false, 1 and 0; "TRUE " with a
    // space fails because nothing is trimmed.
    const std::string lower = util::text::to_ascii_lower(text);
    if (lower == "true" || lower == "1") return TypedValue{TypedValue::Bool{true}};
    if (lower == "false" || lower == "0") return TypedValue{TypedValue::Bool{false}};
    return Err(invalid_msg("invalid BOOLEAN literal: {}", debug_quote(text)));
  }
  if (upper == "TINYINT") return parse_i8(text);
  if (upper == "SMALLINT") return integer_value<std::int16_t, TypedValue::Int16>("SMALLINT", text);
  if (upper == "INT" || upper == "INTEGER") return integer_value<std::int32_t, TypedValue::Int32>("INT", text);
  if (upper == "BIGINT" || upper == "LONG") return integer_value<std::int64_t, TypedValue::Int64>("BIGINT", text);
  if (upper == "FLOAT") {
    KERNEL_ASSIGN_OR_RETURN(float parsed, float_value<float>("FLOAT", text));
    return TypedValue{TypedValue::Float32{parsed}};
  }
  if (upper == "DOUBLE") return parse_f64(text);
  if (upper == "STRING" || upper == "CHAR" || upper == "VARCHAR") return TypedValue{TypedValue::String{std::string(text)}};
  if (upper == "VARIANT") return TypedValue{TypedValue::Variant{std::string(text)}};
  if (upper == "INTERVAL") return TypedValue{TypedValue::Interval{std::string(text)}};
  if (upper == "DATE") return parse_date(text);
  if (upper == "TIMESTAMP") return parse_timestamp(text);
  if (upper == "TIMESTAMP_NTZ") {
    KERNEL_ASSIGN_OR_RETURN(auto parsed, parse_timestamp(text));
    // std::get cannot throw here: on success parse_timestamp returns only the Timestamp
    // alternative, whose DateTime is rewrapped as TimestampNtz.
    return TypedValue{TypedValue::TimestampNtz{std::get<TypedValue::Timestamp>(parsed.value).value}};
  }
  if (upper == "TIMESTAMP_LTZ") return parse_timestamp_ltz(text);
  // The original type_name is passed on; only this prefix test uses the uppercased copy. A bare
  // "DECIMAL" with no parens falls through to the unsupported-type error.
  if (upper.starts_with("DECIMAL(")) return parse_decimal(type_name, text);
  if (is_spatial(upper, "GEOGRAPHY")) {
    KERNEL_ASSIGN_OR_RETURN(auto ewkt, parse_ewkt_with_type_srid(type_name, "GEOGRAPHY", text));
    return TypedValue{TypedValue::Geography{ewkt.srid, std::move(ewkt.wkt)}};
  }
  if (is_spatial(upper, "GEOMETRY")) {
    KERNEL_ASSIGN_OR_RETURN(auto ewkt, parse_ewkt_with_type_srid(type_name, "GEOMETRY", text));
    return TypedValue{TypedValue::Geometry{ewkt.srid, std::move(ewkt.wkt)}};
  }
  if (upper == "BINARY") return Err(invalid("BINARY parameters are not supported by the SEA wire today"));
  if (is_compound(upper)) return Err(invalid("compound parameter types (ARRAY/MAP/STRUCT) are not yet supported"));
  return Err(invalid_msg("unsupported parameter SQL type: {}", debug_quote(type_name)));
}

}  // namespace statement::params_codec
