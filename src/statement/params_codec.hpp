#pragma once
// Parameter values given as a SQL type name and a text (absent for NULL),
// turned into typed values. Every failure is InvalidArgument, not retryable,
// with a fixed message; texts quoted in messages are in debug form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "statement/spec.hpp"
#include "util/result.hpp"

namespace statement::params_codec {

// An absent value is NULL whatever the type name. The type name is matched
// without regard to ASCII case and is never trimmed; nor is the value.
Result<spec::TypedValue> parse_typed_value(std::string_view type_name, std::optional<std::string_view> value);

// "%Y-%m-%d"; the date must exist.
Result<spec::TypedValue> parse_date(std::string_view value);
// RFC 3339 with an offset (taken to UTC), else a date and time as written
// (space or "T" between, optional fraction, one trailing "Z" ignored).
Result<spec::TypedValue> parse_timestamp(std::string_view value);
// As parse_timestamp; a time without an offset is taken as UTC.
Result<spec::TypedValue> parse_timestamp_ltz(std::string_view value);

struct Ewkt {
  std::optional<std::int32_t> srid;
  std::string wkt;
};
// The SRID of "GEOGRAPHY(4326)" or of a "SRID=4326;" prefix of the value
// (they must agree), and the body, which must not be blank.
Result<Ewkt> parse_ewkt_with_type_srid(std::string_view type_name, std::string_view base_name,
                                       std::string_view value);

Result<spec::TypedValue> parse_i8(std::string_view value);
Result<spec::TypedValue> parse_f64(std::string_view value);

}  // namespace statement::params_codec
