/*
 * Maps the service's type texts to Arrow types and to numeric type codes. parse_type upper-cases
 * the leading name with upper_for_lookup and looks it up in kBaseNames. For ARRAY, STRUCT and MAP
 * it recurses through parse_array, parse_struct and parse_map, one depth level per nesting, and
 * fails past kMaxDepth. A nullptr result means the text's structure could not be read; an unknown
 * name is not a failure and becomes Utf8. selvandrix_type_to_xdbc does its own lookup in
 * kXdbcCodes and shares no state with parse_type. Every table is constexpr, and no function keeps
 * state between calls.
 */
#include "metadata/type_mapping.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.hpp"

namespace metadata::type_mapping {
namespace {

using util::text::trim_unicode;

// Code points whose Unicode upper case holds ASCII letters ("ß" is "SS",
// dotless "ı" is "I", ligatures such as "ﬁ" are "FI"), with that upper case in UTF-8.
constexpr std::array<std::pair<char32_t, std::string_view>, 17> kSpecialUpper{{
    {U'\u00DF', "SS"},
    {U'\u0131', "I"},
    {U'\u0149', "\u02BCN"},
    {U'\u017F', "S"},
    {U'\u01F0', "J\u030C"},
    {U'\u1E96', "H\u0331"},
    {U'\u1E97', "T\u0308"},
    {U'\u1E98', "W\u030A"},
    {U'\u1E99', "Y\u030A"},
    {U'\u1E9A', "A\u02BE"},
    {U'\uFB00', "FF"},
    {U'\uFB01', "FI"},
    {U'\uFB02', "FL"},
    {U'\uFB03', "FFI"},
    {U'\uFB04', "FFL"},
    {U'\uFB05', "ST"},
    {U'\uFB06', "ST"},
}};

// Upper case as far as matching against ASCII names can tell: ASCII letters and
// the code points above are mapped; every other code point is kept, and none of
// them has an ASCII upper case.
std::string upper_for_lookup(std::string_view text) {
  // ASCII bytes are mapped one at a time; bytes from 0x80 up are decoded as UTF-8 code points.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      ++i;
      continue;
    }
    const std::size_t start = i;
    const auto cp = util::text::decode_utf8(text, i);
    // On a decode failure, or when the index did not advance, the single byte is copied and
    // skipped. Invalid UTF-8 then neither loops forever nor loses bytes.
    if (!cp || i <= start) {
      out += c;
      i = start + 1;
      continue;
    }
    // The original bytes are kept unless a table entry matches the code point. The entries are
    // distinct, so at most one matches.
    std::string_view mapped = text.substr(start, i - start);
    for (const auto& [from, to] : kSpecialUpper) {
      if (from == *cp) mapped = to;
    }
    out += mapped;
  }
  return out;
}

// A plain substring test, so "YEAR TO MONTH" and "MONTHS" both contain "MONTH".
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

enum class Kind {
  Boolean, Int8, Int16, Int32, Int64, Float32, Float64, Decimal, Date,
  TimestampUtc, TimestampNtz, Binary, Utf8, Interval, Array, Struct, Map,
};

// Keyed by the upper-cased leading name and matched exactly. A name missing here falls back to
// Utf8 in parse_type.
constexpr std::array<std::pair<std::string_view, Kind>, 31> kBaseNames{{
    {"BOOLEAN", Kind::Boolean},   {"BOOL", Kind::Boolean},
    {"TINYINT", Kind::Int8},      {"BYTE", Kind::Int8},
    {"SMALLINT", Kind::Int16},    {"SHORT", Kind::Int16},
    {"INT", Kind::Int32},         {"INTEGER", Kind::Int32},
    {"BIGINT", Kind::Int64},      {"LONG", Kind::Int64},
    {"FLOAT", Kind::Float32},     {"REAL", Kind::Float32},
    {"DOUBLE", Kind::Float64},
    {"DECIMAL", Kind::Decimal},   {"DEC", Kind::Decimal},         {"NUMERIC", Kind::Decimal},
    {"DATE", Kind::Date},
    {"TIMESTAMP", Kind::TimestampUtc}, {"TIMESTAMP_LTZ", Kind::TimestampUtc},
    {"TIMESTAMP_NTZ", Kind::TimestampNtz},
    {"BINARY", Kind::Binary},     {"VARBINARY", Kind::Binary},
    {"STRING", Kind::Utf8},       {"VARCHAR", Kind::Utf8},        {"CHAR", Kind::Utf8},
    {"TEXT", Kind::Utf8},         {"VOID", Kind::Utf8},
    {"INTERVAL", Kind::Interval},
    {"ARRAY", Kind::Array},       {"STRUCT", Kind::Struct},       {"MAP", Kind::Map},
}};

// Looked up by selvandrix_type_to_xdbc only, on a name cut differently from parse_type's. It also
// lists "NULL", which kBaseNames lacks; a name found in neither table gives 1111.
constexpr std::array<std::pair<std::string_view, std::int16_t>, 32> kXdbcCodes{{
    {"BOOLEAN", 16},   {"BOOL", 16},       {"TINYINT", -6},      {"BYTE", -6},
    {"SMALLINT", 5},   {"SHORT", 5},       {"INT", 4},           {"INTEGER", 4},
    {"BIGINT", -5},    {"LONG", -5},       {"FLOAT", 6},         {"REAL", 6},
    {"DOUBLE", 8},     {"DECIMAL", 3},     {"DEC", 3},           {"NUMERIC", 3},
    {"DATE", 91},      {"TIMESTAMP", 93},  {"TIMESTAMP_NTZ", 93}, {"TIMESTAMP_LTZ", 93},
    {"STRING", 12},    {"VARCHAR", 12},    {"TEXT", 12},         {"CHAR", 1},
    {"BINARY", -2},    {"VARBINARY", -2},  {"VOID", 12},         {"NULL", 12},
    {"INTERVAL", 12},  {"ARRAY", 2003},    {"MAP", 2000},        {"STRUCT", 2002},
}};

// Walks `text` with the bracket depth used by the comma splitter and returns the
// position of the first `target` at depth 0.
std::size_t find_top_level(std::string_view text, char target) {
  // '(' and '<' raise the depth, and ')' and '>' lower it, without telling bracket kinds apart. In
  // "a:INT, b:MAP<INT,STRING>" the comma inside <> is skipped, and 5 is returned.
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '<') {
      ++depth;
    } else if (c == ')' || c == '>') {
      --depth;
    } else if (c == target && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Optional sign as allowed, then at least one digit; nullopt when out of [lo, hi].
std::optional<int> parse_small_int(std::string_view text, bool allow_minus, int lo, int hi) {
  // Accumulation stops once the value passes 1000, so "99999" returns nullopt early. A lone sign,
  // or a '-' when minus is not allowed, fails at the digit check. The range check happens after
  // the sign is applied.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 1000) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < lo || value > hi) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::shared_ptr<arrow::DataType> parse_type(std::string_view text,
                                            std::optional<std::string_view> interval_hint,
                                            std::uint32_t depth) {
  // Deep nesting ends here with nullptr, which propagates up through every caller.
  if (depth > kMaxDepth) return nullptr;
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return nullptr;
  // The name is the text before the first space, tab, '(' or '<', trimmed and upper-cased; "
  // decimal(10, 2) " gives "DECIMAL".
  const std::string name =
      upper_for_lookup(trim_unicode(trimmed.substr(0, trimmed.find_first_of(" \t(<"))));

  // An unlisted name such as "GEOGRAPHY" parses as utf8. nullptr is kept for texts whose structure
  // fails.
  Kind kind = Kind::Utf8;
  for (const auto& [base, k] : kBaseNames) {
    if (base == name) kind = k;
  }
  switch (kind) {
    case Kind::Boolean: return arrow::boolean();
    case Kind::Int8: return arrow::int8();
    case Kind::Int16: return arrow::int16();
    case Kind::Int32: return arrow::int32();
    case Kind::Int64: return arrow::int64();
    case Kind::Float32: return arrow::float32();
    case Kind::Float64: return arrow::float64();
    case Kind::Decimal: {
      const DecimalParams params = parse_decimal_params(trimmed);
      return arrow::decimal128(params.precision, params.scale);
    }
    case Kind::Date: return arrow::date32();
    case Kind::TimestampUtc: return arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC");
    case Kind::TimestampNtz: return arrow::timestamp(arrow::TimeUnit::MICRO);
    case Kind::Binary: return arrow::binary();
    case Kind::Utf8: return arrow::utf8();
    // Decided by resolve_interval_unit: a month interval, or day-time otherwise.
    case Kind::Interval:
      return resolve_interval_unit(trimmed, interval_hint) == arrow::IntervalType::MONTHS
                 ? arrow::month_interval()
                 : arrow::day_time_interval();
    case Kind::Array: return parse_array(trimmed, interval_hint, depth);
    case Kind::Struct: return parse_struct(trimmed, interval_hint, depth);
    case Kind::Map: return parse_map(trimmed, interval_hint, depth);
  }
  // Reached only if kind holds a value outside the enumerators.
  return arrow::utf8();
}

std::shared_ptr<arrow::DataType> parse_array(std::string_view text,
                                             std::optional<std::string_view> interval_hint,
                                             std::uint32_t depth) {
  // Everything between the first '<' and the last '>' is the element, so "ARRAY<ARRAY<INT>>" gives
  // a list of lists of int32.
  const auto inner = inside_angle_brackets(text);
  if (!inner) return nullptr;
  auto item = parse_type(*inner, interval_hint, depth + 1);
  if (item == nullptr) return nullptr;
  return arrow::list(std::move(item));
}

std::shared_ptr<arrow::DataType> parse_struct(std::string_view text,
                                              std::optional<std::string_view> interval_hint,
                                              std::uint32_t depth) {
  const auto inner = inside_angle_brackets(text);
  if (!inner) return nullptr;
  arrow::FieldVector fields;
  // "STRUCT<>" is handled before splitting, because splitting an empty text gives one empty piece,
  // which the loop rejects.
  if (inner->empty()) return arrow::struct_(fields);
  for (const std::string& piece : split_top_level_commas(*inner)) {
    // An empty member, as from the trailing comma in "STRUCT<a:INT,>", fails the whole struct.
    if (piece.empty()) return nullptr;
    const std::string_view member(piece);
    // Only a top-level colon splits name from type, so in "s: STRUCT<x:INT>" the split is at
    // position 1.
    const std::size_t colon = find_top_level(member, ':');
    if (colon == std::string_view::npos) return nullptr;
    const std::string_view name = trim_unicode(member.substr(0, colon));
    if (name.empty()) return nullptr;
    auto type = parse_type(trim_unicode(member.substr(colon + 1)), interval_hint, depth + 1);
    if (type == nullptr) return nullptr;
    // Every struct field is created nullable.
    fields.push_back(arrow::field(std::string(name), std::move(type), /*nullable=*/true));
  }
  return arrow::struct_(fields);
}

std::shared_ptr<arrow::DataType> parse_map(std::string_view text,
                                           std::optional<std::string_view> interval_hint,
                                           std::uint32_t depth) {
  const auto inner = inside_angle_brackets(text);
  if (!inner) return nullptr;
  const auto pieces = split_top_level_commas(*inner);
  // Exactly two top-level pieces are required; "MAP<STRING>" or three pieces give nullptr.
  if (pieces.size() != 2) return nullptr;
  auto key = parse_type(pieces[0], interval_hint, depth + 1);
  if (key == nullptr) return nullptr;
  auto value = parse_type(pieces[1], interval_hint, depth + 1);
  if (value == nullptr) return nullptr;
  return arrow::map(std::move(key), std::move(value));
}

DecimalParams parse_decimal_params(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.find(')');
  // Without a "(...)" pair the struct's own defaults are returned unchanged.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  // split_trimmed always yields at least one piece, so pieces[0] exists even for "()".
  const auto pieces = split_trimmed(text.substr(open + 1, close - open - 1), ',');
  DecimalParams params;
  // For "DECIMAL(10,2)" the precision is 10. An unreadable precision such as "x" or "" becomes 38.
  // A parsed value is then clamped into 1..38, so "0" gives 1 and "40" gives 38.
  int precision = parse_small_int(pieces[0], /*allow_minus=*/false, 0, UINT8_MAX).value_or(38);
  params.precision = static_cast<std::uint8_t>(std::clamp(precision, 1, 38));
  if (pieces.size() > 1) {
    // A scale is set only when a second piece exists. "-100" parses within the int8 range and is
    // clamped to -38; "-200" is out of that range, so it becomes 18.
    const int scale = parse_small_int(pieces[1], /*allow_minus=*/true, INT8_MIN, INT8_MAX).value_or(18);
    params.scale = static_cast<std::int8_t>(std::clamp(scale, -38, 38));
  }
  return params;
}

arrow::IntervalType::type resolve_interval_unit(std::string_view text,
                                                std::optional<std::string_view> interval_hint) {
  // The hint is checked first. A hint naming neither family falls through to the text itself.
  if (interval_hint) {
    const std::string hint = upper_for_lookup(*interval_hint);
    if (contains(hint, "YEAR") || contains(hint, "MONTH")) return arrow::IntervalType::MONTHS;
    if (contains(hint, "DAY") || contains(hint, "HOUR") || contains(hint, "MINUTE") ||
        contains(hint, "SECOND")) {
      return arrow::IntervalType::DAY_TIME;
    }
  }
  const std::string upper = upper_for_lookup(text);
  // "INTERVAL YEAR TO MONTH" gives MONTHS; "INTERVAL DAY TO SECOND" and a bare "INTERVAL" give
  // DAY_TIME.
  return contains(upper, "YEAR") || contains(upper, "MONTH") ? arrow::IntervalType::MONTHS
                                                              : arrow::IntervalType::DAY_TIME;
}

std::optional<std::string> inside_angle_brackets(std::string_view text) {
  const std::size_t open = text.find('<');
  const std::size_t close = text.rfind('>');
  // The first '<' and the last '>' keep nested brackets inside. "ARRAY<>" yields an empty text,
  // not nullopt.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  return std::string(trim_unicode(text.substr(open + 1, close - open - 1)));
}

// Always returns at least one piece, each trimmed. "" gives one empty piece, and a trailing comma
// gives an empty last piece.
std::vector<std::string> split_top_level_commas(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = find_top_level(text, ',');
    pieces.emplace_back(trim_unicode(text.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// A plain split that ignores brackets; each piece is trimmed.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.emplace_back(trim_unicode(text.substr(0, at)));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The name is cut at '(' or '<' but not at a space. "decimal(10,2)" gives "DECIMAL", so 3, while
// "DOUBLE PRECISION" and "INTERVAL DAY" stay whole and give 1111.
std::int16_t selvandrix_type_to_xdbc(std::string_view text) {
  const std::string upper = upper_for_lookup(text);
  const std::string_view view(upper);
  const std::string_view name = trim_unicode(view.substr(0, view.find_first_of("(<")));
  for (const auto& [key, code] : kXdbcCodes) {
    if (key == name) return code;
  }
  return 1111;
}

}  // namespace metadata::type_mapping
