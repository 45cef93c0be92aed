#pragma once
// Service SQL type texts ("DECIMAL(10,2)", "ARRAY<STRUCT<a: INT>>") to Arrow
// types and to ODBC/JDBC type codes. Pure functions: no state, no errors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type.h>

namespace metadata::type_mapping {

// Deepest nesting level accepted; a type text nests at most 64 levels.
inline constexpr std::uint32_t kMaxDepth = 63;

// The Arrow type of a type text, or nullptr for a blank text, a nesting deeper
// than kMaxDepth, or an ARRAY, STRUCT or MAP text that does not parse. Unknown
// names give Utf8. `interval_hint` (the column's interval type) decides the
// unit of INTERVAL texts.
std::shared_ptr<arrow::DataType> parse_type(std::string_view text,
                                            std::optional<std::string_view> interval_hint,
                                            std::uint32_t depth);

// "ARRAY<inner>" as a List; nullptr when refused.
std::shared_ptr<arrow::DataType> parse_array(std::string_view text,
                                             std::optional<std::string_view> interval_hint,
                                             std::uint32_t depth);
// "STRUCT<name: type, ...>" as a Struct of nullable fields; nullptr when refused.
std::shared_ptr<arrow::DataType> parse_struct(std::string_view text,
                                              std::optional<std::string_view> interval_hint,
                                              std::uint32_t depth);
// "MAP<key, value>" as a Map; nullptr when refused.
std::shared_ptr<arrow::DataType> parse_map(std::string_view text,
                                           std::optional<std::string_view> interval_hint,
                                           std::uint32_t depth);

struct DecimalParams {
  std::uint8_t precision = 38;
  std::int8_t scale = 18;
  bool operator==(const DecimalParams&) const = default;
};

// Precision 1..38 (default 38) and scale -38..38 (default 18) from "(p, s)".
DecimalParams parse_decimal_params(std::string_view text);

// YearMonth or DayTime (arrow::IntervalType::MONTHS or DAY_TIME), from the hint
// when it names a unit, else from the type text.
arrow::IntervalType::type resolve_interval_unit(std::string_view text,
                                                std::optional<std::string_view> interval_hint);

// The trimmed text between the first '<' and the last '>'.
std::optional<std::string> inside_angle_brackets(std::string_view text);

// Pieces between commas outside () and <>, trimmed; at least one piece.
std::vector<std::string> split_top_level_commas(std::string_view text);

// Pieces between separators, trimmed of white space; empty pieces kept, so
// there is always at least one.
std::vector<std::string> split_trimmed(std::string_view text, char separator);

// ODBC/JDBC SQL type code of a type text; 1111 (OTHER) for unknown names.
std::int16_t selvandrix_type_to_xdbc(std::string_view text);

}  // namespace metadata::type_mapping
