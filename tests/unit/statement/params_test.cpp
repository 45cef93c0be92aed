// Parameter encoding: the type name and value text of every kind of value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "statement/params.hpp"

namespace {

using namespace std::chrono;
using statement::params::SeaPayload;
using statement::params::typed_value_to_sea_payload;
using statement::spec::DateTime;
using statement::spec::TypedValue;

// Expected payload text for a null value: no text at all, as opposed to an empty string.
constexpr std::optional<std::string> kNull = std::nullopt;

// Same helper as in the codec tests: calendar fields plus an optional sub-second part.
DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = nanoseconds(0)) {
  return {year_month_day{year(y), month(mo), day(d)}, hours(h) + minutes(mi) + seconds(s) + frac};
}

// Builds a Decimal with precision p, scale s and the literal kept as written.
TypedValue decimal(std::uint8_t p, std::int8_t s, std::string literal) {
  return TypedValue{TypedValue::Decimal{p, s, std::move(literal)}};
}

// One row of the encoding table; name only labels failures, and type plus text form the SeaPayload
// the value must encode to.
struct Case {
  const char* name;
  TypedValue value;
  std::string type;
  // Absent for null values only in this table.
  std::optional<std::string> text;
};

// Null is sent as STRING with no text. Unsigned kinds move to a wider signed name: UInt8 200
// becomes SMALLINT and UInt16 65535 becomes INT. Floats are written in plain decimal with no
// exponent: 1.5e-7 becomes "0.00000015", 1e21 becomes 22 digits, and the largest double becomes 17
// digits plus 292 zeros. -0 keeps its sign, NaN is "NaN", and the infinities are "inf" and "-inf".
std::vector<Case> wire_cases() {
  // A DECIMAL type is rebuilt only when the literal has more fraction digits than the declared
  // scale. "1.2345" gives (5,4), and "1.5E-3" (0.0015) gives (4,4). Otherwise the declared type
  // stays, as with "123456789" under (5,0), 40 digits, and a bad exponent. Dates pad the year to
  // four digits ("0005") and sign five-digit years ("+10000"). Fractions print as 3, 6 or 9 digits
  // as needed, and only when non-zero. TIMESTAMP_LTZ uses 'T' and 'Z'. Variant, geography and
  // geometry go as STRING without the SRID.
  return {
      {"null", TypedValue{}, "STRING", kNull},
      {"true", TypedValue{TypedValue::Bool{true}}, "BOOLEAN", "true"},
      {"false", TypedValue{TypedValue::Bool{false}}, "BOOLEAN", "false"},
      {"int8", TypedValue{TypedValue::Int8{-128}}, "TINYINT", "-128"},
      {"int16", TypedValue{TypedValue::Int16{-32768}}, "SMALLINT", "-32768"},
      {"int32", TypedValue{TypedValue::Int32{7}}, "INT", "7"},
      {"int64", TypedValue{TypedValue::Int64{std::numeric_limits<std::int64_t>::min()}}, "BIGINT",
       "-9223372036854775808"},
      {"uint8", TypedValue{TypedValue::UInt8{200}}, "SMALLINT", "200"},
      {"uint16", TypedValue{TypedValue::UInt16{65535}}, "INT", "65535"},
      {"uint32", TypedValue{TypedValue::UInt32{4294967295u}}, "BIGINT", "4294967295"},
      {"uint64", TypedValue{TypedValue::UInt64{18446744073709551615ull}}, "BIGINT", "18446744073709551615"},
      {"float 0.1", TypedValue{TypedValue::Float32{0.1f}}, "FLOAT", "0.1"},
      {"float 1.5e-7", TypedValue{TypedValue::Float32{1.5e-7f}}, "FLOAT", "0.00000015"},
      {"float nan", TypedValue{TypedValue::Float32{std::numeric_limits<float>::quiet_NaN()}}, "FLOAT", "NaN"},
      {"double 2", TypedValue{TypedValue::Float64{2.0}}, "DOUBLE", "2"},
      {"double -0", TypedValue{TypedValue::Float64{-0.0}}, "DOUBLE", "-0"},
      {"double 0", TypedValue{TypedValue::Float64{0.0}}, "DOUBLE", "0"},
      {"double 1e-6", TypedValue{TypedValue::Float64{0.000001}}, "DOUBLE", "0.000001"},
      {"double 1e21", TypedValue{TypedValue::Float64{1e21}}, "DOUBLE", "1000000000000000000000"},
      {"double 123.456", TypedValue{TypedValue::Float64{123.456}}, "DOUBLE", "123.456"},
      {"double -1.25e-3", TypedValue{TypedValue::Float64{-1.25e-3}}, "DOUBLE", "-0.00125"},
      {"double max", TypedValue{TypedValue::Float64{1.7976931348623157e308}}, "DOUBLE",
       "17976931348623157" + std::string(292, '0')},
      {"double nan", TypedValue{TypedValue::Float64{std::nan("")}}, "DOUBLE", "NaN"},
      {"double inf", TypedValue{TypedValue::Float64{INFINITY}}, "DOUBLE", "inf"},
      {"double -inf", TypedValue{TypedValue::Float64{-INFINITY}}, "DOUBLE", "-inf"},
      {"string", TypedValue{TypedValue::String{" a,b "}}, "STRING", " a,b "},
      {"decimal kept", decimal(10, 2, "1.2"), "DECIMAL(10,2)", "1.2"},
      {"decimal widened", decimal(10, 2, "1.2345"), "DECIMAL(5,4)", "1.2345"},
      {"decimal negative", decimal(10, 2, "-0.001"), "DECIMAL(3,3)", "-0.001"},
      {"decimal exponent", decimal(10, 2, "1.5E-3"), "DECIMAL(4,4)", "1.5E-3"},
      {"decimal exponent kept", decimal(10, 2, "12.345E1"), "DECIMAL(10,2)", "12.345E1"},
      {"decimal 40 digits", decimal(10, 2, "0." + std::string(40, '1')), "DECIMAL(10,2)", "0." + std::string(40, '1')},
      {"decimal bad exponent", decimal(10, 2, "1.5E"), "DECIMAL(10,2)", "1.5E"},
      {"decimal not widened", decimal(5, 0, "123456789"), "DECIMAL(5,0)", "123456789"},
      {"date", TypedValue{TypedValue::Date{year_month_day{year(2024), month(1), day(2)}}}, "DATE", "2024-01-02"},
      {"date year 5", TypedValue{TypedValue::Date{year_month_day{year(5), month(12), day(31)}}}, "DATE", "0005-12-31"},
      {"date year 10000", TypedValue{TypedValue::Date{year_month_day{year(10000), month(1), day(1)}}}, "DATE",
       "+10000-01-01"},
      {"timestamp", TypedValue{TypedValue::Timestamp{at(2024, 1, 2, 3, 4, 5)}}, "TIMESTAMP", "2024-01-02 03:04:05"},
      {"timestamp ms", TypedValue{TypedValue::Timestamp{at(2024, 1, 2, 3, 4, 5, milliseconds(120))}}, "TIMESTAMP",
       "2024-01-02 03:04:05.120"},
      {"timestamp_ntz us", TypedValue{TypedValue::TimestampNtz{at(2024, 1, 2, 23, 59, 59, microseconds(1))}},
       "TIMESTAMP_NTZ", "2024-01-02 23:59:59.000001"},
      {"timestamp_ntz ns", TypedValue{TypedValue::TimestampNtz{at(2024, 1, 2, 0, 0, 0, nanoseconds(1))}},
       "TIMESTAMP_NTZ", "2024-01-02 00:00:00.000000001"},
      {"timestamp_ltz", TypedValue{TypedValue::TimestampLtz{at(2024, 1, 2, 3, 4, 5, milliseconds(120))}},
       "TIMESTAMP_LTZ", "2024-01-02T03:04:05.120Z"},
      {"interval", TypedValue{TypedValue::Interval{"INTERVAL '1' DAY"}}, "INTERVAL", "INTERVAL '1' DAY"},
      {"variant", TypedValue{TypedValue::Variant{"{\"a\":1}"}}, "STRING", "{\"a\":1}"},
      {"geography", TypedValue{TypedValue::Geography{4326, "POINT(1 2)"}}, "STRING", "POINT(1 2)"},
      {"geometry", TypedValue{TypedValue::Geometry{std::nullopt, "POINT(0 0)"}}, "STRING", "POINT(0 0)"},
  };
}

// Every kind must encode to exactly its expected type name and text; an encoding failure prints
// its error first.
TEST(ParamEncoding, EveryKindHasItsTypeNameAndText) {
  for (const auto& c : wire_cases()) {
    auto encoded = typed_value_to_sea_payload(c.value);
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().to_string();
    // The extra parentheses keep the comma inside the braces from splitting the macro arguments.
    EXPECT_EQ(*encoded, (SeaPayload{c.type, c.text})) << c.name;
  }
}

// Under a locale whose decimal separator is a comma, 1.5 must still be written "1.5".
TEST(ParamEncoding, FloatTextIgnoresTheCLocale) {
  // A null locale argument only queries the current locale.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The returned pointer may be overwritten by the next setlocale call, so it is copied before
  // switching.
  const std::string saved = previous ? previous : "C";
  // Any locale with a comma decimal separator will do; skip when none is installed.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) GTEST_SKIP();
  auto encoded = typed_value_to_sea_payload(TypedValue{TypedValue::Float64{1.5}});
  // The locale is restored before any assertion, so a failing ASSERT cannot leave later tests in
  // the other locale.
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->value, "1.5");
}

// Each text, read back with strtod or strtof, must give the same value. The samples include very
// small and very large magnitudes.
TEST(ParamEncoding, FloatTextReadsBackToTheSameValue) {
  const double doubles[] = {0.1, 1.0 / 3, 5e-324, 2.2250738585072014e-308, 123456789012345680.0, 9007199254740993.0,
                            -7.1e-12};
  for (double d : doubles) {
    auto text = typed_value_to_sea_payload(TypedValue{TypedValue::Float64{d}})->value.value();
    // Doubles must never use an exponent, so tiny values expand into long runs of zeros.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
  // Floats are checked only for reading back; their texts are not checked for an exponent.
  const float floats[] = {0.1f, 3.4028235e38f, 1e-45f, 16777217.0f};
  for (float f : floats) {
    auto text = typed_value_to_sea_payload(TypedValue{TypedValue::Float32{f}})->value.value();
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
  }
}

TEST(ParamEncoding, BinaryIsRefusedWithTheWorkaround) {
  auto refused = typed_value_to_sea_payload(TypedValue{TypedValue::Binary{{0xca, 0xfe}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_EQ(refused.error().message_text,
            "TypedValue::Binary cannot currently be bound through SEA's parameters array (server-side limitation; "
            "the BINARY type itself works everywhere else \u2014 `X'cafe'` literals, CAST(... AS BINARY), BINARY "
            "result columns). Workaround: hex-encode the bytes, bind them as TypedValue::String, and wrap the "
            "marker with unhex(?) in your SQL (e.g. `INSERT INTO t VALUES (unhex(?))`).");
}

}  // namespace
