/*
 * Appends the JSON text of one Arrow value, at a given row, to a caller's string. append_json
 * dispatches on the type id. Nested lists, maps and structs recurse back into it through
 * append_elements, append_map_entries and append_struct_json, so each child value is printed under
 * its own field. Dates and times are split into days and seconds with floor_div and printed as
 * proleptic Gregorian text. Decimals are printed as integer text and then given a decimal point by
 * apply_scale. Types with no text form return an error Status instead of writing output.
 */
#include "reader/post_processor/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "reader/result_reader_adapter.hpp"
#include "util/encoding.hpp"
#include "util/json/parser.hpp"
#include "util/time.hpp"

namespace reader::post_processor::json {
namespace {

using kernel_error::Error;

// Nanoseconds per day is 86,400,000,000,000, which fits easily in 64 bits; the products in the
// interval code are widened to __int128 before any multiplication.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerDay = kNanosPerSecond * kSecondsPerDay;

template <typename Int>
void append_int(std::string& out, Int value) {
  // 24 bytes hold the longest 64-bit text, "-9223372036854775808" (20 characters), so to_chars
  // cannot run out of room and res.ptr is always valid.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_u128(std::string& out, unsigned __int128 value) {
  // The largest unsigned 128-bit value has 39 decimal digits, so 40 bytes is enough. Digits are
  // written from the end of the buffer backwards; for example, 105 stores '5', then '0', then '1'.
  char buf[40];
  char* p = buf + sizeof buf;
  // do/while rather than while, so that a value of 0 still writes one "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, buf + sizeof buf);
}

void append_i128(std::string& out, __int128 value) {
  if (value < 0) {
    out += '-';
    // The negation is done in the unsigned type, so the most negative __int128 still gets its
    // correct magnitude.
    append_u128(out, -static_cast<unsigned __int128>(value));
  } else {
    append_u128(out, static_cast<unsigned __int128>(value));
  }
}

// Zero-padded to `width` digits (value is non-negative).
void append_padded(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  // Pads only up to the width and never truncates: 7 at width 2 gives "07", and 12345 at width 4
  // stays "12345".
  for (auto len = res.ptr - buf; len < width; ++len) out += '0';
  out.append(buf, res.ptr);
}

// Floor division with a non-negative remainder; never overflows.
struct FloorDiv {
  std::int64_t quot;
  std::int64_t rem;
};
// The remainder lies in [0, b) only when b is positive, and every call in this file passes a
// positive divisor. Example: floor_div(-1, 86400) gives quotient -1 and remainder 86399, where
// plain division would give 0 and -1.
constexpr FloorDiv floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  std::int64_t r = a % b;
  if (r < 0) {
    q -= 1;
    r += b;
  }
  return {q, r};
}

// Proleptic Gregorian calendar on day counts since 1970-01-01.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Each year is counted from March, so January and February belong to the previous year and the
  // leap day falls at the end of the year.
  y -= m <= 2;
  // Floor-divides the year into 400-year eras, which also works for negative years. The 1970 case
  // gives y=1969 and era 4.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of year counted from March 1 as 0. January 1 gives (153*10+2)/5 = 306. For 1970-01-01, doe
  // becomes 135080, and 4*146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
constexpr Civil civil_from_days(std::int64_t z) {
  // Moves the origin from 1970-01-01 to 0000-03-01, the start of an era in the March-based
  // calendar.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of era, with the three leap-day corrections removed so that each year has a length of 365
  // before dividing.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds one year back for January and February, undoing the March-based shift made in
  // days_from_civil.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The calendar's range: years -262143 to 262142.
constexpr std::int64_t kMinDay = days_from_civil(-262143, 1, 1);
// These limits are computed at compile time. Days outside them are not printed as computed.
constexpr std::int64_t kMaxDay = days_from_civil(262142, 12, 31);

// Both bounds are inclusive.
bool day_in_range(std::int64_t day) { return day >= kMinDay && day <= kMaxDay; }

// Four-digit years as they are; others with a sign and at least four digits.
void append_ymd(std::string& out, std::int64_t day) {
  const Civil c = civil_from_days(day);
  // Years 0 to 9999 print bare. Others get a sign and at least four digits: 10000 gives "+10000"
  // and -5 gives "-0005".
  if (c.year >= 0 && c.year <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(c.year), 4);
  } else {
    out += c.year < 0 ? '-' : '+';
    append_padded(out, static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  }
  out += '-';
  append_padded(out, c.month, 2);
  out += '-';
  append_padded(out, c.day, 2);
}

void append_date(std::string& out, std::int64_t day) {
  // A day outside the range prints as the first day of the range instead of as its own date.
  append_ymd(out, day_in_range(day) ? day : kMinDay);
}

// Date-time with the fraction left out when zero, else 3, 6 or 9 digits.
void append_date_time(std::string& out, std::int64_t seconds, std::int64_t nanos) {
  // Floor division keeps second_of_day non-negative for times before 1970. For example, -1 second
  // gives day -1 and second 86399, so the text is 1969-12-31 23:59:59.
  const auto [day, second_of_day] = floor_div(seconds, kSecondsPerDay);
  if (!day_in_range(day)) {
    // A day out of range prints as the epoch instead.
    out += "1970-01-01 00:00:00";
    return;
  }
  append_ymd(out, day);
  out += ' ';
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  out += util::time::fraction_text(nanos);
}

std::int64_t units_per_second(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return 1;
    case arrow::TimeUnit::MILLI: return 1'000;
    case arrow::TimeUnit::MICRO: return 1'000'000;
    case arrow::TimeUnit::NANO: return 1'000'000'000;
  }
  // Reached only by an enum value not listed above; it treats the value as seconds.
  return 1;
}

void append_timestamp(std::string& out, std::int64_t value, arrow::TimeUnit::type unit) {
  const std::int64_t per_second = units_per_second(unit);
  // Example: -1500 milliseconds splits into -2 seconds and 500 units, which become 500,000,000
  // nanoseconds, so the text ends in 23:59:58 plus that fraction. per_second divides 10^9 exactly
  // for every listed unit.
  const auto [seconds, sub] = floor_div(value, per_second);
  append_date_time(out, seconds, sub * (kNanosPerSecond / per_second));
}

// "[-]D HH:MM:SS.nnnnnnnnn" of a signed nanosecond total.
void append_day_time(std::string& out, __int128 total_nanos) {
  // The sign is written once before the day count, so it applies to the whole text.
  if (total_nanos < 0) out += '-';
  // The magnitude is taken in the unsigned type so the most negative value does not overflow.
  // Example: -90,061,000,000,000 ns prints as "-1 01:01:01.000000000".
  const unsigned __int128 magnitude = total_nanos < 0 ? -static_cast<unsigned __int128>(total_nanos)
                                                      : static_cast<unsigned __int128>(total_nanos);
  const auto nanos = static_cast<std::uint64_t>(magnitude % kNanosPerSecond);
  const unsigned __int128 seconds = magnitude / kNanosPerSecond;
  const auto second_of_day = static_cast<std::uint64_t>(seconds % kSecondsPerDay);
  // Days are printed from the 128-bit quotient, so large totals are not narrowed first.
  append_u128(out, seconds / kSecondsPerDay);
  out += ' ';
  append_padded(out, second_of_day / 3600, 2);
  out += ':';
  append_padded(out, second_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, second_of_day % 60, 2);
  out += '.';
  append_padded(out, nanos, 9);
}

void append_year_month(std::string& out, std::int32_t months) {
  // The value is widened before it is negated, so INT32_MIN has a magnitude that can be
  // represented.
  const std::int64_t wide = months;
  if (wide < 0) out += '-';
  const auto magnitude = static_cast<std::uint64_t>(wide < 0 ? -wide : wide);
  // Years and months print without padding: -14 months gives "-1-2" and 3 months gives "0-3".
  append_int(out, magnitude / 12);
  out += '-';
  append_int(out, magnitude % 12);
}

// Shared tail of both decimal widths: places the point in an integer text.
std::string apply_scale(std::string text, std::int8_t scale) {
  // The text must be a non-empty integer text, as both callers produce. A scale of 0 leaves it
  // unchanged.
  if (scale == 0) return text;
  if (scale < 0) {
    // "000" would not be a JSON number.
    if (text != "0") text.append(static_cast<std::size_t>(-scale), '0');
    return text;
  }
  // front() relies on the text being non-empty, which integer formatting guarantees.
  const bool negative = text.front() == '-';
  std::string_view digits(text);
  if (negative) digits.remove_prefix(1);
  const auto s = static_cast<std::size_t>(scale);
  std::string out;
  // The extra 3 bytes leave room for a sign and a leading "0.".
  out.reserve(digits.size() + s + 3);
  if (negative) out += '-';
  // Example: "12345" at scale 2 becomes "123.45".
  if (digits.size() > s) {
    out.append(digits.substr(0, digits.size() - s));
    out += '.';
    out.append(digits.substr(digits.size() - s));
  } else {
    // When there are too few digits, zeros fill the gap after the point: "-5" at scale 2 becomes
    // "-0.05".
    out += "0.";
    out.append(s - digits.size(), '0');
    out.append(digits);
  }
  return out;
}

std::string_view time_unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "Unknown";
}

// The error is reported as invalid_argument, and the type name comes from type_debug_name.
Error not_implemented(const arrow::DataType& type) {
  return Error::invalid_argument().format("JSON stringification not implemented for Arrow type {}",
                                          type_debug_name(type));
}

// Decimal scales are signed 8-bit in this system; wider ones have no text form.
bool scale_fits(std::int32_t scale) { return scale >= INT8_MIN && scale <= INT8_MAX; }

void append_base64(std::string& out, std::string_view bytes) {
  // Binary values print as a quoted base64 string, so their bytes never appear raw in the JSON.
  out += '"';
  out += util::encoding::base64_encode(bytes);
  out += '"';
}

// Walks the child array from start for length values, so a list's offsets and lengths select its
// elements. Each element recurses through append_json, so null elements print as null.
Status append_elements(std::string& out, const arrow::Array& values, std::int64_t start,
                       std::int64_t length, const arrow::Field& item_field) {
  out += '[';
  for (std::int64_t j = start; j < start + length; ++j) {
    if (j > start) out += ',';
    KERNEL_RETURN_NOT_OK(append_json(out, values, j, item_field));
  }
  out += ']';
  return {};
}

// Member name of a key whose JSON text is null: non-finite floats keep their meaning.
void append_null_text_key(std::string& out, const arrow::Array& keys, std::int64_t j) {
  // Only float and double keys can reach this with a real value; every other key type prints the
  // member name "null".
  double value = 0;
  switch (keys.type_id()) {
    case arrow::Type::DOUBLE: value = static_cast<const arrow::DoubleArray&>(keys).Value(j); break;
    case arrow::Type::FLOAT: value = static_cast<const arrow::FloatArray&>(keys).Value(j); break;
    default: out += "\"null\""; return;
  }
  // NaN prints as "NaN" whatever its sign bit. Infinities are named by sign, so a negative
  // infinity prints as "-Infinity".
  if (std::isnan(value)) {
    append_quoted(out, "NaN");
  } else {
    append_quoted(out, std::signbit(value) ? "-Infinity" : "Infinity");
  }
}

Status append_map_entries(std::string& out, const arrow::StructArray& entries, std::int64_t start,
                          std::int64_t length, const arrow::Field& entries_field) {
  const arrow::DataType& entries_type = *entries_field.type();
  // The entries type is checked before field(0) and field(1) are used, so a malformed type becomes
  // an internal error and not an out-of-range access.
  if (entries_type.id() != arrow::Type::STRUCT || entries_type.num_fields() != 2) {
    return Err(Error::internal().format("Map entries field has unexpected shape: {}",
                                        type_debug_name(entries_type)));
  }
  const arrow::Field& key_field = *entries_type.field(0);
  const arrow::Field& value_field = *entries_type.field(1);
  // The child arrays are held in shared_ptr locals, so the keys and values references below stay
  // valid for the whole loop.
  const std::shared_ptr<arrow::Array> key_column = entries.field(0);
  const std::shared_ptr<arrow::Array> value_column = entries.field(1);
  const arrow::Array& keys = *key_column;
  const arrow::Array& values = *value_column;
  // The buffer is reused for each key so its memory is allocated once per map.
  std::string key_text;
  out += '{';
  // Keys and values share the index j, which runs over this map's slice of the entries.
  for (std::int64_t j = start; j < start + length; ++j) {
    if (j > start) out += ',';
    // A null key becomes the member name "null", since a JSON member name must be a string.
    if (keys.IsNull(j)) {
      out += "\"null\"";
    } else {
      key_text.clear();
      KERNEL_RETURN_NOT_OK(append_json(key_text, keys, j, key_field));
      if (key_text.empty()) {
        out += "\"\"";
      } else if (key_text.front() == '"') {
        out += key_text;
      } else if (key_text == "null") {
        append_null_text_key(out, keys, j);
      } else {
        append_quoted(out, key_text);
      }
    }
    out += ':';
    KERNEL_RETURN_NOT_OK(append_json(out, values, j, value_field));
  }
  out += '}';
  return {};
}

// Shortest round-trip digits and exponent come from to_chars' scientific form,
// which does not depend on the locale.
void java_double_to_string(std::string& out, double value) {
  char buf[40];
  // Formats the absolute value, since the sign is added separately through signbit. Example:
  // 1234.5 gives "1.2345e+03", so the digits are 12345 and the exponent is 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  // The shortest round-trip form of a double has at most 17 significant digits, so 24 bytes are
  // enough.
  char digits[24];
  std::size_t count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[count++] = c;
  }
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading '+', so it is removed first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const std::string_view d(digits, count);
  if (std::signbit(value)) out += '-';
  // Exponents of 7 and above, or -4 and below, print in E notation: 1e7 gives "1.0E7" and 1.5e-5
  // gives "1.5E-5".
  if (exponent >= 7 || exponent <= -4) {
    out += d.front();
    out += '.';
    if (count > 1) {
      out.append(d.substr(1));
    } else {
      out += '0';
    }
    out += 'E';
    append_int(out, exponent);
  } else if (exponent < 0) {
    // Small numbers get -exponent-1 zeros after the point: 0.001 has exponent -3, so two zeros
    // come before the digit 1, giving "0.001".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(d);
  } else {
    // p is the number of digits before the point. 1234.5 splits as "1234.5". 100.0 has the single
    // digit 1, so two zeros are added and then ".0", giving "100.0".
    const auto p = static_cast<std::size_t>(exponent + 1);
    if (count > p) {
      out.append(d.substr(0, p));
      out += '.';
      out.append(d.substr(p));
    } else {
      out.append(d);
      out.append(p - count, '0');
      out += ".0";
    }
  }
}

}  // namespace

Status append_json(std::string& out, const arrow::Array& array, std::int64_t row,
                   const arrow::Field& field) {
  // Nulls are checked before dispatching on the type, so a null of any type, even an unsupported
  // one, prints null.
  if (array.IsNull(row)) {
    out += "null";
    return {};
  }
  const arrow::DataType& type = *array.type();
  switch (type.id()) {
    case arrow::Type::NA:
      out += "null";
      return {};
    case arrow::Type::BOOL:
      out += static_cast<const arrow::BooleanArray&>(array).Value(row) ? "true" : "false";
      return {};
    case arrow::Type::INT8: append_int(out, static_cast<const arrow::Int8Array&>(array).Value(row)); return {};
    case arrow::Type::INT16: append_int(out, static_cast<const arrow::Int16Array&>(array).Value(row)); return {};
    case arrow::Type::INT32: append_int(out, static_cast<const arrow::Int32Array&>(array).Value(row)); return {};
    case arrow::Type::INT64: append_int(out, static_cast<const arrow::Int64Array&>(array).Value(row)); return {};
    case arrow::Type::UINT8: append_int(out, static_cast<const arrow::UInt8Array&>(array).Value(row)); return {};
    case arrow::Type::UINT16: append_int(out, static_cast<const arrow::UInt16Array&>(array).Value(row)); return {};
    case arrow::Type::UINT32: append_int(out, static_cast<const arrow::UInt32Array&>(array).Value(row)); return {};
    case arrow::Type::UINT64: append_int(out, static_cast<const arrow::UInt64Array&>(array).Value(row)); return {};
    case arrow::Type::FLOAT:
      // The float is widened to double, so it prints with the digits of its double value: 0.1f
      // does not print as 0.1.
      append_float(out, static_cast<const arrow::FloatArray&>(array).Value(row));
      return {};
    case arrow::Type::DOUBLE:
      append_float(out, static_cast<const arrow::DoubleArray&>(array).Value(row));
      return {};
    case arrow::Type::TIMESTAMP:
      out += '"';
      append_timestamp(out, static_cast<const arrow::TimestampArray&>(array).Value(row),
                       static_cast<const arrow::TimestampType&>(type).unit());
      out += '"';
      return {};
    case arrow::Type::DATE32:
      out += '"';
      append_date(out, static_cast<const arrow::Date32Array&>(array).Value(row));
      out += '"';
      return {};
    case arrow::Type::DATE64:
      out += '"';
      // Date64 holds milliseconds, and floor division assigns partial days to the earlier day: -1
      // ms becomes 1969-12-31.
      append_date(out, floor_div(static_cast<const arrow::Date64Array&>(array).Value(row),
                                 kSecondsPerDay * 1000).quot);
      out += '"';
      return {};
    // Interval texts hold nothing that needs escaping.
    case arrow::Type::DURATION:
      out += '"';
      KERNEL_RETURN_NOT_OK(append_duration(out, array, row));
      out += '"';
      return {};
    case arrow::Type::INTERVAL_MONTHS:
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO:
      out += '"';
      KERNEL_RETURN_NOT_OK(append_interval(out, array, row));
      out += '"';
      return {};
    case arrow::Type::BINARY:
      append_base64(out, static_cast<const arrow::BinaryArray&>(array).GetView(row));
      return {};
    case arrow::Type::LARGE_BINARY:
      append_base64(out, static_cast<const arrow::LargeBinaryArray&>(array).GetView(row));
      return {};
    case arrow::Type::FIXED_SIZE_BINARY:
      append_base64(out, static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(row));
      return {};
    case arrow::Type::STRING:
      // Strings go through append_utf8_value, which may embed VARIANT text as it is instead of
      // quoting it.
      append_utf8_value(out, static_cast<const arrow::StringArray&>(array).GetView(row), field);
      return {};
    case arrow::Type::LARGE_STRING:
      append_utf8_value(out, static_cast<const arrow::LargeStringArray&>(array).GetView(row), field);
      return {};
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      // Each list variant passes its own offset and length for the row, together with its item
      // field, to the same element loop.
      return append_elements(out, *list.values(), list.value_offset(row), list.value_length(row),
                             *list.list_type()->value_field());
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      return append_elements(out, *list.values(), list.value_offset(row), list.value_length(row),
                             *list.list_type()->value_field());
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      return append_elements(out, *list.values(), list.value_offset(row), list.value_length(row),
                             *list.list_type()->value_field());
    }
    case arrow::Type::STRUCT:
      // Struct fields are indexed at the same row through StructArray::field, which accounts for
      // the parent's offset.
      return append_struct_json(out, static_cast<const arrow::StructArray&>(array), row, type.fields());
    case arrow::Type::DECIMAL128: {
      const auto scale = static_cast<const arrow::Decimal128Type&>(type).scale();
      // A scale outside the signed 8-bit range is reported as not implemented, before any value is
      // read.
      if (!scale_fits(scale)) return Err(not_implemented(type));
      // Arrow keeps decimals in native byte order, as __int128 is.
      __int128 value;
      std::memcpy(&value, static_cast<const arrow::Decimal128Array&>(array).GetValue(row), sizeof value);
      out += format_decimal128(value, static_cast<std::int8_t>(scale));
      return {};
    }
    case arrow::Type::DECIMAL256: {
      const auto scale = static_cast<const arrow::Decimal256Type&>(type).scale();
      if (!scale_fits(scale)) return Err(not_implemented(type));
      // Decimal256 is printed from Arrow's own integer text, since no native 256-bit integer is
      // used here.
      const arrow::Decimal256 value(static_cast<const arrow::Decimal256Array&>(array).GetValue(row));
      out += format_decimal256(value, static_cast<std::int8_t>(scale));
      return {};
    }
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapArray&>(array);
      // Map values are the struct array of key/value entries, and each row's offset and length
      // select its entries.
      return append_map_entries(out, static_cast<const arrow::StructArray&>(*map.values()),
                                map.value_offset(row), map.value_length(row),
                                *map.map_type()->value_field());
    }
    default:
      return Err(not_implemented(type));
  }
}

void append_float(std::string& out, double value) {
  // JSON has no NaN or infinity, so non-finite values print as null. Map keys recover their
  // meaning through append_null_text_key.
  if (!std::isfinite(value)) {
    out += "null";
  } else if (value == 0) {
    // Zero keeps its sign: -0.0 prints "-0.0".
    out += std::signbit(value) ? "-0.0" : "0.0";
  } else {
    java_double_to_string(out, value);
  }
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain_from = 0;
  // Runs of plain bytes are copied with one append each. Bytes of 0x80 and above pass through
  // untouched, so UTF-8 sequences stay intact.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain_from));
  out += '"';
}

void append_utf8_value(std::string& out, std::string_view text, const arrow::Field& field) {
  const auto& metadata = field.metadata();
  if (metadata != nullptr) {
    // Only the first metadata entry whose key is kTypeNameKey is considered; the break ends the
    // search after it.
    for (std::int64_t i = 0; i < metadata->size(); ++i) {
      if (metadata->key(i) != kTypeNameKey) continue;
      // Only valid JSON may be embedded as it is; anything else would break the document.
      if (metadata->value(i) == "VARIANT" && util::json::parse(text)) {
        // Text that parses is written raw, so a VARIANT value holding an object nests as an object
        // and not as a quoted string.
        out += text;
        return;
      }
      break;
    }
  }
  append_quoted(out, text);
}

Status append_array_json(std::string& out, const arrow::Array& elements,
                         const arrow::Field& item_field) {
  // Prints every element of the array, from 0 to its length.
  return append_elements(out, elements, 0, elements.length(), item_field);
}

Status append_struct_json(std::string& out, const arrow::StructArray& array, std::int64_t row,
                          const arrow::FieldVector& fields) {
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    // Field names are escaped like any other string, and the fields print in schema order.
    append_quoted(out, fields[i]->name());
    out += ':';
    KERNEL_RETURN_NOT_OK(append_json(out, *array.field(static_cast<int>(i)), row, *fields[i]));
  }
  out += '}';
  return {};
}

Status append_map_json(std::string& out, const arrow::StructArray& entries,
                       const arrow::Field& entries_field) {
  // Prints every entry of the struct array as one JSON object.
  return append_map_entries(out, entries, 0, entries.length(), entries_field);
}

Status append_duration(std::string& out, const arrow::Array& array, std::int64_t row) {
  const arrow::DataType& type = *array.type();
  // Anything other than a duration is an internal error, not a formatting failure.
  if (type.id() != arrow::Type::DURATION) {
    return Err(Error::internal().format("not a duration type: {}", type_debug_name(type)));
  }
  const std::int64_t value = static_cast<const arrow::DurationArray&>(array).Value(row);
  const std::int64_t per_second = units_per_second(static_cast<const arrow::DurationType&>(type).unit());
  // The multiplication is done in 128 bits, so even INT64_MAX seconds times 10^9 fits without
  // overflow.
  append_day_time(out, static_cast<__int128>(value) * (kNanosPerSecond / per_second));
  return {};
}

Status append_interval(std::string& out, const arrow::Array& array, std::int64_t row) {
  const arrow::DataType& type = *array.type();
  switch (type.id()) {
    case arrow::Type::INTERVAL_MONTHS:
      append_year_month(out, static_cast<const arrow::MonthIntervalArray&>(array).Value(row));
      return {};
    case arrow::Type::INTERVAL_DAY_TIME: {
      const auto v = static_cast<const arrow::DayTimeIntervalArray&>(array).GetValue(row);
      // Example: 1 day and 1500 ms prints as "1 00:00:01.500000000".
      append_day_time(out, static_cast<__int128>(v.days) * kNanosPerDay +
                               static_cast<__int128>(v.milliseconds) * 1'000'000);
      return {};
    }
    case arrow::Type::INTERVAL_MONTH_DAY_NANO: {
      const auto v = static_cast<const arrow::MonthDayNanoIntervalArray&>(array).GetValue(row);
      // Only a value that holds months alone takes the year-month form: 14 months gives "1-2".
      // Every other value, including all zeros, prints the day-time form built from days and
      // nanoseconds.
      if (v.months != 0 && v.days == 0 && v.nanoseconds == 0) {
        append_year_month(out, v.months);
      } else {
        append_day_time(out, static_cast<__int128>(v.days) * kNanosPerDay + v.nanoseconds);
      }
      return {};
    }
    default:
      return Err(Error::internal().format("not an interval type: {}", type_debug_name(type)));
  }
}

// Same text as append_duration, without the quotes that append_json adds around it.
Result<std::string> format_duration(const arrow::Array& array, std::int64_t row) {
  std::string text;
  KERNEL_RETURN_NOT_OK(append_duration(text, array, row));
  return text;
}

// Returns the interval text on its own, or the type error from append_interval.
Result<std::string> format_interval(const arrow::Array& array, std::int64_t row) {
  std::string text;
  KERNEL_RETURN_NOT_OK(append_interval(text, array, row));
  return text;
}

// Prints the 128-bit integer with its sign, then places the point: 12345 at scale 2 gives
// "123.45".
std::string format_decimal128(__int128 value, std::int8_t scale) {
  std::string text;
  append_i128(text, value);
  return apply_scale(std::move(text), scale);
}

// Relies on ToIntegerString giving a non-empty integer text, as apply_scale requires.
std::string format_decimal256(const arrow::Decimal256& value, std::int8_t scale) {
  return apply_scale(value.ToIntegerString(), scale);
}

// Builds a readable type name for error messages. Nested types recurse into their children, and
// any type not listed falls back to Arrow's ToString.
std::string type_debug_name(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::FIXED_SIZE_BINARY:
      return fmt::format("FixedSizeBinary({})",
                         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // Timestamps without a timezone leave it out; those with one print it quoted after the unit.
      if (ts.timezone().empty()) return fmt::format("Timestamp({})", time_unit_name(ts.unit()));
      return fmt::format("Timestamp({}, \"{}\")", time_unit_name(ts.unit()), ts.timezone());
    }
    case Type::TIME32:
      return fmt::format("Time32({})", time_unit_name(static_cast<const arrow::TimeType&>(type).unit()));
    case Type::TIME64:
      return fmt::format("Time64({})", time_unit_name(static_cast<const arrow::TimeType&>(type).unit()));
    case Type::DURATION:
      return fmt::format("Duration({})", time_unit_name(static_cast<const arrow::DurationType&>(type).unit()));
    case Type::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case Type::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case Type::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      const auto& dec = static_cast<const arrow::DecimalType&>(type);
      // Every decimal width shares this form, for example "Decimal128(10, 2)".
      return fmt::format("Decimal{}({}, {})", dec.bit_width(), dec.precision(), dec.scale());
    }
    case Type::LIST:
      return fmt::format("List({})", type_debug_name(*type.field(0)->type()));
    case Type::LARGE_LIST:
      return fmt::format("LargeList({})", type_debug_name(*type.field(0)->type()));
    case Type::LIST_VIEW:
      return fmt::format("ListView({})", type_debug_name(*type.field(0)->type()));
    case Type::LARGE_LIST_VIEW:
      return fmt::format("LargeListView({})", type_debug_name(*type.field(0)->type()));
    case Type::FIXED_SIZE_LIST:
      return fmt::format("FixedSizeList({}, {})", type_debug_name(*type.field(0)->type()),
                         static_cast<const arrow::FixedSizeListType&>(type).list_size());
    case Type::STRUCT: {
      std::string text = "Struct(";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("\"{}\": {}", type.field(i)->name(), type_debug_name(*type.field(i)->type()));
      }
      return text + ")";
    }
    case Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(type);
      return fmt::format("Map({}, {})", type_debug_name(*map.key_type()), type_debug_name(*map.item_type()));
    }
    case Type::SPARSE_UNION: return "Union(Sparse)";
    case Type::DENSE_UNION: return "Union(Dense)";
    case Type::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryType&>(type);
      return fmt::format("Dictionary({}, {})", type_debug_name(*dict.index_type()),
                         type_debug_name(*dict.value_type()));
    }
    case Type::RUN_END_ENCODED: {
      const auto& ree = static_cast<const arrow::RunEndEncodedType&>(type);
      return fmt::format("RunEndEncoded({}, {})", type_debug_name(*ree.run_end_type()),
                         type_debug_name(*ree.value_type()));
    }
    default:
      return type.ToString();
  }
}

}  // namespace reader::post_processor::json
