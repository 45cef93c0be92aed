// Parameter values from a type name and a text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statement/params_codec.hpp"

namespace {

using namespace std::chrono;
using statement::params_codec::parse_typed_value;
using statement::spec::DateTime;
using statement::spec::TypedValue;

// Builds an expected date-time from calendar fields, with the time of day as a sum of durations;
// frac adds the sub-second part. Callers pass the clock time after any UTC offset has been
// applied.
DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = nanoseconds(0)) {
  return {year_month_day{year(y), month(mo), day(d)}, hours(h) + minutes(mi) + seconds(s) + frac};
}

// A missing value text gives the null TypedValue before the type name is looked at. So unsupported
// or unknown names such as "BINARY", "ARRAY<INT>" and "nonsense" succeed here, although they are
// refused once a text is given.
TEST(ParamFromText, AbsentValueIsNullWhateverTheType) {
  for (const char* type : {"INT", "BINARY", "ARRAY<INT>", "nonsense"}) {
    auto parsed = parse_typed_value(type, std::nullopt);
    // ASSERT returns from the whole test, so the first failing type name stops the remaining ones.
    ASSERT_TRUE(parsed) << type;
    EXPECT_EQ(*parsed, TypedValue{}) << type;
  }
}

// Type names match case-insensitively ("bool", "Boolean", "int", "interval"), and VOID yields null
// whatever its text.
TEST(ParamFromText, AcceptedValues) {
  // Each case pairs a type name and a value text with the exact TypedValue that parse_typed_value
  // must produce.
  struct Case {
    const char* type;
    // Value texts are taken as given. VARCHAR keeps " a ", and a DECIMAL literal stays text even
    // with more fraction digits than its scale ("123.456" under scale 2). A geometry text keeps
    // its spaces unless an SRID= prefix (any case, after leading blanks) starts it; the prefix is
    // then stripped and its number becomes the SRID.
    const char* value;
    TypedValue expected;
  };
  // Traces: "-007" gives -7, so sign and leading zeros are accepted. "1e-400" underflows to 0.0
  // and is accepted. "2024-01-01 00:30:00+01:00" minus one hour lands on 2023-12-31 23:30. 23:00
  // at -01:30 plus 1h30 lands on 00:30 the next day. TIMESTAMP_NTZ ignores a trailing Z and keeps
  // ".5" as 500 ms. "decimal( 5 )" allows inner spaces and defaults the scale to 0, and text after
  // the closing paren is ignored.
  const Case cases[] = {
      {"VOID", "anything", TypedValue{}},
      {"BOOLEAN", "TRUE", TypedValue{TypedValue::Bool{true}}},
      {"bool", "0", TypedValue{TypedValue::Bool{false}}},
      {"Boolean", "1", TypedValue{TypedValue::Bool{true}}},
      {"int", "42", TypedValue{TypedValue::Int32{42}}},
      {"INTEGER", "-007", TypedValue{TypedValue::Int32{-7}}},
      {"TINYINT", "-128", TypedValue{TypedValue::Int8{-128}}},
      {"SMALLINT", "+32767", TypedValue{TypedValue::Int16{32767}}},
      {"LONG", "-9223372036854775808", TypedValue{TypedValue::Int64{INT64_MIN}}},
      {"FLOAT", ".5", TypedValue{TypedValue::Float32{0.5f}}},
      {"FLOAT", "0.1", TypedValue{TypedValue::Float32{0.1f}}},
      {"DOUBLE", "1e-400", TypedValue{TypedValue::Float64{0.0}}},
      {"DOUBLE", "-2.5E+3", TypedValue{TypedValue::Float64{-2500.0}}},
      {"DOUBLE", "1.", TypedValue{TypedValue::Float64{1.0}}},
      {"VARCHAR", " a ", TypedValue{TypedValue::String{" a "}}},
      {"char", "", TypedValue{TypedValue::String{""}}},
      {"VARIANT", "{}", TypedValue{TypedValue::Variant{"{}"}}},
      {"interval", "1 day", TypedValue{TypedValue::Interval{"1 day"}}},
      {"DATE", "2024-02-29", TypedValue{TypedValue::Date{year_month_day{year(2024), month(2), day(29)}}}},
      {"TIMESTAMP", "2024-01-02T03:04:05+02:00", TypedValue{TypedValue::Timestamp{at(2024, 1, 2, 1, 4, 5)}}},
      {"TIMESTAMP", "2024-01-01 00:30:00+01:00", TypedValue{TypedValue::Timestamp{at(2023, 12, 31, 23, 30, 0)}}},
      {"TIMESTAMP", "2024-01-02T23:00:00-01:30", TypedValue{TypedValue::Timestamp{at(2024, 1, 3, 0, 30, 0)}}},
      {"TIMESTAMP_NTZ", "2024-01-02 03:04:05.5Z",
       TypedValue{TypedValue::TimestampNtz{at(2024, 1, 2, 3, 4, 5, milliseconds(500))}}},
      {"TIMESTAMP_NTZ", "2024-01-02 03:04:05.123456789",
       TypedValue{TypedValue::TimestampNtz{at(2024, 1, 2, 3, 4, 5, nanoseconds(123456789))}}},
      {"TIMESTAMP_LTZ", "2024-01-02T03:04:05", TypedValue{TypedValue::TimestampLtz{at(2024, 1, 2, 3, 4, 5)}}},
      {"DECIMAL(10,2)", "123.456", TypedValue{TypedValue::Decimal{10, 2, "123.456"}}},
      {"decimal( 5 )", "1", TypedValue{TypedValue::Decimal{5, 0, "1"}}},
      {"DECIMAL(10,2)x", "-1E+5", TypedValue{TypedValue::Decimal{10, 2, "-1E+5"}}},
      {"GEOGRAPHY(4326)", "POINT(1 2)", TypedValue{TypedValue::Geography{4326, "POINT(1 2)"}}},
      {"GEOMETRY", " srid=3857; POINT(0 0)", TypedValue{TypedValue::Geometry{3857, "POINT(0 0)"}}},
      {"GEOGRAPHY", "SRID=4326;POINT(1 2)", TypedValue{TypedValue::Geography{4326, "POINT(1 2)"}}},
      {"geometry", " POINT(0 0) ", TypedValue{TypedValue::Geometry{std::nullopt, " POINT(0 0) "}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_typed_value(c.type, c.value);
    // On an unexpected refusal, the error's to_string is printed so the failing row shows its
    // reason.
    ASSERT_TRUE(parsed) << c.type << " " << c.value << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected) << c.type << " " << c.value;
  }
}

// Each refused input must fail with InvalidArgument, not retryable, and with exactly the given
// message; messages quote the offending text as given.
TEST(ParamFromText, RefusedValuesWithTheirMessages) {
  struct Case {
    const char* type;
    const char* value;
    // Traces: " 42" is refused, so integers allow no leading blank. 128 exceeds TINYINT's 127 and
    // -32769 is below SMALLINT's -32768. "INTEGER" and "LONG" are reported as INT and BIGINT.
    // 1e309 overflows to infinity and is refused as non-finite. DECIMAL(300,2) fails while parsing
    // before the 1..=38 range check. "geography(abc)" reports "ABC", so the type name is
    // upper-cased first. " INT" shows type names are not trimmed.
    const char* message;
  };
  const Case cases[] = {
      {"BINARY", "00", "BINARY parameters are not supported by the SEA wire today"},
      {"array<int>", "[1]", "compound parameter types (ARRAY/MAP/STRUCT) are not yet supported"},
      {"MAP(STRING,INT)", "x", "compound parameter types (ARRAY/MAP/STRUCT) are not yet supported"},
      {"STRUCT", "x", "compound parameter types (ARRAY/MAP/STRUCT) are not yet supported"},
      {"VARCHAR(10)", "x", "unsupported parameter SQL type: \"VARCHAR(10)\""},
      {"DECIMAL", "1", "unsupported parameter SQL type: \"DECIMAL\""},
      {" INT", "1", "unsupported parameter SQL type: \" INT\""},
      {"MAPPING", "1", "unsupported parameter SQL type: \"MAPPING\""},
      {"BOOLEAN", "yes", "invalid BOOLEAN literal: \"yes\""},
      {"BOOLEAN", "", "invalid BOOLEAN literal: \"\""},
      {"INTEGER", " 42", "invalid INT literal \" 42\": invalid digit found in string"},
      {"INT", "", "invalid INT literal \"\": cannot parse integer from empty string"},
      {"INT", "-", "invalid INT literal \"-\": invalid digit found in string"},
      {"TINYINT", "128", "invalid TINYINT literal \"128\": number too large to fit in target type"},
      {"SMALLINT", "-32769", "invalid SMALLINT literal \"-32769\": number too small to fit in target type"},
      {"LONG", "-9223372036854775809",
       "invalid BIGINT literal \"-9223372036854775809\": number too small to fit in target type"},
      {"BIGINT", "1.0", "invalid BIGINT literal \"1.0\": invalid digit found in string"},
      {"DOUBLE", "1e309", "non-finite DOUBLE literal \"1e309\""},
      {"DOUBLE", "NaN", "non-finite DOUBLE literal \"NaN\""},
      {"FLOAT", "-Infinity", "non-finite FLOAT literal \"-Infinity\""},
      {"FLOAT", "1e39", "non-finite FLOAT literal \"1e39\""},
      {"DOUBLE", "", "invalid DOUBLE literal \"\": cannot parse float from empty string"},
      {"DOUBLE", "1,5", "invalid DOUBLE literal \"1,5\": invalid float literal"},
      {"FLOAT", "0x10", "invalid FLOAT literal \"0x10\": invalid float literal"},
      {"DOUBLE", "1e", "invalid DOUBLE literal \"1e\": invalid float literal"},
      {"DATE", "2024-02-30", "invalid DATE literal \"2024-02-30\": input is out of range"},
      {"DATE", "2024-01-02x", "invalid DATE literal \"2024-01-02x\": trailing input"},
      {"DATE", "2024-01", "invalid DATE literal \"2024-01\": premature end of input"},
      {"DATE", "24/01/02", "invalid DATE literal \"24/01/02\": input contains invalid characters"},
      {"TIMESTAMP_NTZ", "x", "invalid TIMESTAMP literal \"x\""},
      {"TIMESTAMP", "2024-01-02 25:00:00", "invalid TIMESTAMP literal \"2024-01-02 25:00:00\""},
      {"TIMESTAMP_LTZ", "2024-01-02", "invalid TIMESTAMP_LTZ literal \"2024-01-02\""},
      {"DECIMAL(10", "1", "DECIMAL type missing closing paren: \"DECIMAL(10\""},
      {"DECIMAL(1,2,3)", "1", "DECIMAL type must have one or two parameters: \"DECIMAL(1,2,3)\""},
      {"DECIMAL(0,0)", "1", "DECIMAL precision must be in 1..=38: \"DECIMAL(0,0)\""},
      {"DECIMAL(39)", "1", "DECIMAL precision must be in 1..=38: \"DECIMAL(39)\""},
      {"DECIMAL(5,6)", "1", "DECIMAL scale must be in 0..=precision: \"DECIMAL(5,6)\""},
      {"DECIMAL(5,-1)", "1", "DECIMAL scale must be in 0..=precision: \"DECIMAL(5,-1)\""},
      {"DECIMAL(300,2)", "1", "invalid DECIMAL precision \"DECIMAL(300,2)\": number too large to fit in target type"},
      {"DECIMAL(,2)", "1", "invalid DECIMAL precision \"DECIMAL(,2)\": cannot parse integer from empty string"},
      {"DECIMAL(5,x)", "1", "invalid DECIMAL scale \"DECIMAL(5,x)\": invalid digit found in string"},
      {"DECIMAL(10,2)", "1.", "invalid DECIMAL literal \"1.\""},
      {"DECIMAL(10,2)", ".5", "invalid DECIMAL literal \".5\""},
      {"DECIMAL(10,2)", "1e", "invalid DECIMAL literal \"1e\""},
      {"GEOGRAPHY(4326)", "SRID=3857;POINT(1 2)",
       "SRID mismatch: GEOGRAPHY type-name says 4326 but value EWKT prefix says 3857"},
      {"GEOMETRY", "SRID=4326", "malformed EWKT: missing ';' after SRID prefix: \"SRID=4326\""},
      {"GEOMETRY", "SRID=4326;   ", "GEOMETRY binding has empty WKT body (value: \"SRID=4326;   \")"},
      {"GEOGRAPHY", "  ", "GEOGRAPHY binding has empty WKT body (value: \"  \")"},
      {"geography(abc)", "POINT(1 2)", "invalid GEOGRAPHY SRID \"ABC\": invalid digit found in string"},
      {"GEOMETRY", "SRID=x;POINT(0 0)", "invalid EWKT SRID \"x\": invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_typed_value(c.type, c.value);
    ASSERT_FALSE(parsed) << c.type << " " << c.value;
    // Every refusal is reported as InvalidArgument.
    EXPECT_EQ(parsed.error().code, kernel_error::ErrorCode::InvalidArgument) << c.type;
    // Retrying the same text cannot succeed, so none of these errors is marked retryable.
    EXPECT_FALSE(parsed.error().retryable) << c.type;
    EXPECT_EQ(parsed.error().message_text, c.message) << c.type << " " << c.value;
  }
}

// Quoted texts in messages escape a double quote, a backslash and a newline with backslashes, so
// a"b\c plus a newline appears as a\"b\\c\n.
TEST(ParamFromText, QuotedTextsEscapeQuotesBackslashesAndControls) {
  auto parsed = parse_typed_value("BOOLEAN", "a\"b\\c\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message_text, "invalid BOOLEAN literal: \"a\\\"b\\\\c\\n\"");
}

}  // namespace
