#pragma once
// What a statement will execute: SQL text, bound parameters in one of three
// forms, a row limit and per-statement settings (which carry the query tags).
//
//   statement::spec::StatementSpec spec;
//   spec.sql("SELECT ?, ?");
//   spec.param(1, TypedValue{TypedValue::Int64{42}});
//   spec.query_tags({{"team", "data"}});
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "types/sea/requests.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace statement::spec {

// A date and a time of day with nanosecond precision, kept apart so that
// years far from 1970 stay representable.
using DateTime = util::time::DateTime;

// One parameter value with its SQL type.
struct TypedValue {
  struct Null { friend bool operator==(Null, Null) = default; };
  struct Bool { bool value; friend bool operator==(Bool, Bool) = default; };
  struct Int8 { std::int8_t value; friend bool operator==(Int8, Int8) = default; };
  struct Int16 { std::int16_t value; friend bool operator==(Int16, Int16) = default; };
  struct Int32 { std::int32_t value; friend bool operator==(Int32, Int32) = default; };
  struct Int64 { std::int64_t value; friend bool operator==(Int64, Int64) = default; };
  struct UInt8 { std::uint8_t value; friend bool operator==(UInt8, UInt8) = default; };
  struct UInt16 { std::uint16_t value; friend bool operator==(UInt16, UInt16) = default; };
  struct UInt32 { std::uint32_t value; friend bool operator==(UInt32, UInt32) = default; };
  struct UInt64 { std::uint64_t value; friend bool operator==(UInt64, UInt64) = default; };
  struct Float32 { float value; friend bool operator==(Float32, Float32) = default; };
  struct Float64 { double value; friend bool operator==(Float64, Float64) = default; };
  struct String { std::string value; friend bool operator==(const String&, const String&) = default; };
  struct Binary { std::vector<std::uint8_t> value; friend bool operator==(const Binary&, const Binary&) = default; };
  struct Decimal {
    std::uint8_t precision;
    std::int8_t scale;
    std::string value;  // the literal as written
    friend bool operator==(const Decimal&, const Decimal&) = default;
  };
  struct Date { std::chrono::year_month_day value; friend bool operator==(Date, Date) = default; };
  struct Timestamp { DateTime value; friend bool operator==(const Timestamp&, const Timestamp&) = default; };
  struct TimestampNtz { DateTime value; friend bool operator==(const TimestampNtz&, const TimestampNtz&) = default; };
  struct TimestampLtz { DateTime value; /* in UTC */ friend bool operator==(const TimestampLtz&, const TimestampLtz&) = default; };
  struct Interval { std::string value; friend bool operator==(const Interval&, const Interval&) = default; };
  struct Variant { std::string value; friend bool operator==(const Variant&, const Variant&) = default; };
  struct Geography {
    std::optional<std::int32_t> srid;
    std::string wkt;  // the body, without an SRID prefix
    friend bool operator==(const Geography&, const Geography&) = default;
  };
  struct Geometry {
    std::optional<std::int32_t> srid;
    std::string wkt;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };

  using Value = std::variant<Null, Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64,
                             String, Binary, Decimal, Date, Timestamp, TimestampNtz, TimestampLtz, Interval, Variant,
                             Geography, Geometry>;
  Value value = Null{};

  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};

// Query tags as given: key to optional value. Iteration order is unspecified.
using QueryTagMap = std::unordered_map<std::string, std::optional<std::string>>;
// Query tags as read back, in the order of the text; keys may repeat.
using QueryTagList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The "statement_conf" key that holds the query-tags text.
inline constexpr std::string_view QUERY_TAGS_KEY = "query_tags";

// The largest ordinal the front doors bind: param grows the positional list up
// to the ordinal, so this bounds the memory one call can take.
inline constexpr std::uint64_t MAX_ORDINAL = 65536;

// InvalidArgument above MAX_ORDINAL; ordinal 0 is left to param.
Status check_ordinal(std::uint64_t ordinal);

class StatementSpec {
 public:
  // Sets the SQL text and drops every bound parameter.
  StatementSpec& sql(std::string text);

  // Binds a positional value (1-based); a gap below it is bound as NULL.
  Status param(std::uint64_t ordinal, TypedValue value);
  // Binds or replaces a named value (name without the colon).
  Status param_named(std::string name, TypedValue value);
  // Appends one parameter already in wire form, without an ordinal.
  StatementSpec& param_raw(std::optional<std::string> name, std::string type_name, std::optional<std::string> value);

  // Stores the tags' text under "query_tags"; refused when one is stored
  // already. An empty map changes nothing. A failed call changes nothing.
  Status query_tags(QueryTagMap tags);

  std::optional<std::string> sql_text;
  std::optional<std::int64_t> row_limit;
  std::vector<TypedValue> positional_params;
  std::unordered_map<std::string, TypedValue> named_params;
  std::vector<types::sea::StatementParameter> raw_params;
  std::unordered_map<std::string, std::string> statement_conf;
};

// "k1:v1,k2": backslash, comma and colon are escaped in keys and values alike,
// so that every entry reads back whole.
std::string serialize_query_tags(const QueryTagMap& tags);
// Never fails: any text gives some list.
QueryTagList deserialize_query_tags(std::string_view text);
// A backslash keeps the next character; a trailing one is dropped.
std::string unescape_query_tag(std::string_view text);

}  // namespace statement::spec
