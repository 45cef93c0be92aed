/*
 * Tests for the JSON text that the reader's post-processor produces from Arrow arrays, row by row.
 * Local helpers build arrays from JSON literals and send one row through `json::append_json`, or
 * through a lower-level formatter, then compare the exact output text. The cases cover each family
 * of types: floats, escaped strings, scalars, dates and times, durations, intervals, decimals,
 * variant text, nested and map values, unsupported types and sliced arrays. Failures come back as
 * a status, so `render` turns them into one comparable line holding the error code name and
 * message.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "reader/post_processor/json.hpp"
#include "reader/result_reader_adapter.hpp"

namespace {

namespace json = reader::post_processor::json;
using kernel_error::ErrorCode;

// Parses a JSON literal into an array of `type`. If parsing fails, the test records a failure and
// prints the status text so the bad case can be found.
std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  auto array = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return *array;
}

// Makes a nullable field whose metadata maps `reader::kTypeNameKey` to `type_name`. The UTF-8 path
// reads this metadata to decide whether text may be embedded as raw JSON.
std::shared_ptr<arrow::Field> with_type_name(const std::string& name, std::shared_ptr<arrow::DataType> type,
                                             const std::string& type_name) {
  return arrow::field(name, std::move(type), true,
                      arrow::key_value_metadata({reader::kTypeNameKey}, {type_name}));
}

// The JSON text of one row, or the error's kind and message.
std::string render(const arrow::Array& array, std::int64_t row, const arrow::Field& field) {
  // Output is appended to an empty string, so on success `out` holds exactly one row's JSON.
  std::string out;
  auto st = json::append_json(out, array, row, field);
  if (!st) return "error " + std::string(kernel_error::error_code_name(st.error().code)) + ": " + st.error().message_text;
  return out;
}

// Uses a plain nullable field named "c" with no metadata, so only the Arrow type steers the
// formatting. `row` defaults to the first element of the literal.
std::string render(const std::shared_ptr<arrow::DataType>& type, const std::string& values, std::int64_t row = 0) {
  auto array = from_json(type, values);
  return render(*array, row, *arrow::field("c", type));
}

// Calls `append_float` directly, bypassing the array and field machinery.
std::string float_text(double v) {
  std::string out;
  json::append_float(out, v);
  return out;
}

// Magnitudes from 1e-3 up to just under 1e7 print plainly, and others switch to an uppercase "E"
// exponent. For example, 9999999 gives "9999999.0" but 10000000 gives "1.0E7", and 0.001 stays
// plain while 0.0001 becomes "1.0E-4". A whole-number mantissa still gets ".0". Signed zero keeps
// its sign, and NaN and both infinities become the JSON literal null.
TEST(ArrowJsonFloat, LayoutMatchesPlainAndScientificRanges) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1234.5, "1234.5"},
      {100, "100.0"},
      {9999999, "9999999.0"},
      {10000000, "1.0E7"},
      {12345678.9, "1.23456789E7"},
      {0.001, "0.001"},
      {0.0012, "0.0012"},
      {0.0001, "1.0E-4"},
      {1.5e-10, "1.5E-10"},
      {-2.5, "-2.5"},
      {1, "1.0"},
      {0.1, "0.1"},
      {1e22, "1.0E22"},
      {-1e-300, "-1.0E-300"},
      {5e-324, "5.0E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Streams the input value so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

// A float32 0.1 is not exactly 0.1. Widened to double, its shortest round-trip text is
// "0.10000000149011612", which shows the value is formatted as a double and not as a float.
TEST(ArrowJsonFloat, Float32IsWidenedBeforeFormatting) {
  EXPECT_EQ(render(arrow::float32(), "[0.1]"), "0.10000000149011612");
  EXPECT_EQ(render(arrow::float32(), "[NaN]"), "null");
}

TEST(ArrowJsonQuoted, EscapesOnlyWhatJsonNeeds) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {std::string("\t\"\x01", 3), "\"\\t\\\"\\u0001\""},
      {"\b\f\n\r\\", "\"\\b\\f\\n\\r\\\\\""},
      {"\x0b", "\"\\u000b\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x1f", "\"\\u001f\""},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_quoted(out, c.text);
    EXPECT_EQ(out, c.quoted);
  }
}

// Integers print exactly at their type's extremes, float64 follows the float layout ("100.0"), and
// nulls of any type, including the null type, give null. Binary, large binary and fixed-size
// binary values are base64 text inside quotes.
TEST(ArrowJsonScalars, TextPerType) {
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    const char* text;
  } cases[] = {
      {arrow::boolean(), "[true]", "true"},
      {arrow::boolean(), "[false]", "false"},
      {arrow::int8(), "[-128]", "-128"},
      {arrow::int64(), "[-9223372036854775808]", "-9223372036854775808"},
      {arrow::uint64(), "[18446744073709551615]", "18446744073709551615"},
      {arrow::float64(), "[100]", "100.0"},
      {arrow::int32(), "[null]", "null"},
      {arrow::null(), "[null]", "null"},
      {arrow::utf8(), "[\"a\\\"b\"]", "\"a\\\"b\""},
      {arrow::large_utf8(), "[\"x\"]", "\"x\""},
      {arrow::fixed_size_binary(3), "[\"abc\"]", "\"YWJj\""},
      {arrow::large_binary(), "[\"ab\"]", "\"YWI=\""},
      {arrow::binary(), "[\"\"]", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.type, c.values), c.text) << c.type->ToString() << " " << c.values;
}

// Built with a builder because the bytes 0x00 and 0xFF are not valid UTF-8 and cannot be written
// as a JSON string literal. They must still come out as quoted base64.
TEST(ArrowJsonScalars, BinaryBytesAreBase64) {
  arrow::BinaryBuilder builder;
  const std::uint8_t bytes[] = {0x00, 0xFF};
  ASSERT_TRUE(builder.Append(bytes, 2).ok());
  auto array = builder.Finish().ValueOrDie();
  EXPECT_EQ(render(*array, 0, *arrow::field("b", arrow::binary())), "\"AP8=\"");
}

// The expected texts show the layout "YYYY-MM-DD HH:MM:SS". The fraction is dropped when it is
// zero, and otherwise it is cut to 3, 6 or 9 digits. For example, nanosecond 5000000 gives ".005"
// and 123456000 gives ".123456". Negative values floor, so -1 ms is 23:59:59.999 of the day
// before. A zoned timestamp prints the same text as an unzoned one. The extremes of each unit,
// along with date32 and date64, have fixed expected texts, and date64 drops the part of the day.
TEST(ArrowJsonDateTime, TimestampsAndDates) {
  const auto ms = arrow::timestamp(arrow::TimeUnit::MILLI);
  const auto ns = arrow::timestamp(arrow::TimeUnit::NANO);
  const auto us_zoned = arrow::timestamp(arrow::TimeUnit::MICRO, "America/New_York");
  const auto s = arrow::timestamp(arrow::TimeUnit::SECOND);
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    const char* text;
  } cases[] = {
      {ms, "[1704164645120]", "\"2024-01-02 03:04:05.120\""},
      {ms, "[1704164645000]", "\"2024-01-02 03:04:05\""},
      {ns, "[5]", "\"1970-01-01 00:00:00.000000005\""},
      {ns, "[5000000]", "\"1970-01-01 00:00:00.005\""},
      {ns, "[123456000]", "\"1970-01-01 00:00:00.123456\""},
      {ms, "[-1]", "\"1969-12-31 23:59:59.999\""},
      {us_zoned, "[1704164645000000]", "\"2024-01-02 03:04:05\""},
      {s, "[951782400]", "\"2000-02-29 00:00:00\""},
      {s, "[9223372036854775807]", "\"1970-01-01 00:00:00\""},
      {s, "[-9223372036854775808]", "\"1970-01-01 00:00:00\""},
      {ns, "[-9223372036854775808]", "\"1677-09-21 00:12:43.145224192\""},
      {arrow::date32(), "[0]", "\"1970-01-01\""},
      {arrow::date32(), "[-719528]", "\"0000-01-01\""},
      {arrow::date32(), "[2932896]", "\"9999-12-31\""},
      {arrow::date32(), "[-2147483648]", "\"-262143-01-01\""},
      {arrow::date32(), "[2147483647]", "\"-262143-01-01\""},
      {arrow::date64(), "[86400005]", "\"1970-01-02\""},
      {arrow::date64(), "[-1]", "\"1969-12-31\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.type, c.values), c.text) << c.type->ToString() << " " << c.values;
}

// The duration text is "[-]days HH:MM:SS.nnnnnnnnn". The sign stands in front even when the day
// count is 0, so -1500 ms gives "-0 00:00:01.500000000". A month interval prints "years-months",
// so 14 gives "1-2". A month-day-nano interval with only months uses that form, and once days or
// nanoseconds are nonzero it uses the day-time form without the months, so [3, 2, 0] gives "2
// 00:00:00.000000000".
TEST(ArrowJsonIntervals, DurationAndIntervalTexts) {
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    const char* text;
  } cases[] = {
      {arrow::duration(arrow::TimeUnit::MILLI), "[-1500]", "-0 00:00:01.500000000"},
      {arrow::duration(arrow::TimeUnit::SECOND), "[90]", "0 00:01:30.000000000"},
      {arrow::duration(arrow::TimeUnit::MICRO), "[90061000001]", "1 01:01:01.000001000"},
      {arrow::duration(arrow::TimeUnit::NANO), "[1]", "0 00:00:00.000000001"},
      {arrow::duration(arrow::TimeUnit::SECOND), "[-9223372036854775808]", "-106751991167300 15:30:08.000000000"},
      {arrow::month_interval(), "[14]", "1-2"},
      {arrow::month_interval(), "[-14]", "-1-2"},
      {arrow::month_interval(), "[0]", "0-0"},
      {arrow::month_interval(), "[-2147483648]", "-178956970-8"},
      {arrow::day_time_interval(), "[[1, 1500]]", "1 00:00:01.500000000"},
      {arrow::day_time_interval(), "[[-1, 0]]", "-1 00:00:00.000000000"},
      {arrow::month_day_nano_interval(), "[[3, 0, 0]]", "0-3"},
      {arrow::month_day_nano_interval(), "[[0, 0, 0]]", "0 00:00:00.000000000"},
      {arrow::month_day_nano_interval(), "[[3, 2, 0]]", "2 00:00:00.000000000"},
      {arrow::month_day_nano_interval(), "[[0, 0, -1]]", "-0 00:00:00.000000001"},
  };
  // Picks the formatter from the type id: durations go to `format_duration` and every interval
  // kind goes to `format_interval`.
  for (const auto& c : cases) {
    auto array = from_json(c.type, c.values);
    auto text = c.type->id() == arrow::Type::DURATION ? json::format_duration(*array, 0)
                                                      : json::format_interval(*array, 0);
    // The result must hold a value before it is dereferenced, so this is an ASSERT.
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, c.text) << c.type->ToString() << " " << c.values;
    // Inside JSON the same text is a string.
    EXPECT_EQ(render(*array, 0, *arrow::field("i", c.type)), "\"" + std::string(c.text) + "\"");
  }
}

// Asking either formatter for a type it does not handle gives an Internal error. Its message names
// the type as `type_debug_name` writes it, such as "Int32" or "Interval(YearMonth)".
TEST(ArrowJsonIntervals, WrongTypeIsInternal) {
  auto ints = from_json(arrow::int32(), "[1]");
  auto d = json::format_duration(*ints, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, ErrorCode::Internal);
  EXPECT_EQ(d.error().message_text, "not a duration type: Int32");
  auto months = from_json(arrow::month_interval(), "[1]");
  EXPECT_EQ(json::format_duration(*months, 0).error().message_text, "not a duration type: Interval(YearMonth)");
  auto i = json::format_interval(*ints, 0);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().code, ErrorCode::Internal);
  EXPECT_EQ(i.error().message_text, "not an interval type: Int32");
}

// A positive scale puts in a decimal point, padding with a leading "0." as needed, so -5 at scale
// 3 gives "-0.005". A negative scale appends zeros, so 123 at -2 gives "12300". Zero stays "0" so
// that the output remains a valid JSON number.
TEST(ArrowJsonDecimal, ScalesOfBothWidths) {
  // There is no literal syntax for __int128, so 10^37 is built by repeated multiplication.
  __int128 ten37 = 1;
  for (int i = 0; i < 37; ++i) ten37 *= 10;
  const struct {
    __int128 value;
    std::int8_t scale;
    const char* text;
  } cases[] = {
      {12345, 2, "123.45"},
      {-5, 3, "-0.005"},
      {0, 2, "0.00"},
      {100, 2, "1.00"},
      {-12345, 2, "-123.45"},
      {5, 1, "0.5"},
      {123, 0, "123"},
      {-123, 0, "-123"},
      {123, -2, "12300"},
      {-123, -2, "-12300"},
      // "000" would not be a JSON number.
      {0, -2, "0"},
      {ten37, 38, "0.10000000000000000000000000000000000000"},
      {-ten37, 38, "-0.10000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_decimal128(c.value, c.scale), c.text);
    // The scale-0 text of the 128-bit value is parsed into a Decimal256. Formatting that at the
    // same scale must match the 128-bit result, which checks both widths against one table.
    auto wide = arrow::Decimal256::FromString(json::format_decimal128(c.value, 0)).ValueOrDie();
    EXPECT_EQ(json::format_decimal256(wide, c.scale), c.text);
  }
  // Shifting an unsigned 1 left by 127 keeps the arithmetic defined, and the cast gives the most
  // negative 128-bit value, whose magnitude has no positive counterpart.
  const auto min128 = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(json::format_decimal128(min128, 0), "-170141183460469231731687303715884105728");
  // These 50 digits at scale 60 need 60 - 50 = 10 zeros after the point.
  auto big = arrow::Decimal256::FromString("12345678901234567890123456789012345678901234567890").ValueOrDie();
  EXPECT_EQ(json::format_decimal256(big, 60),
            "0.000000000012345678901234567890123456789012345678901234567890");
}

// Through `render`, the scale comes from the array's decimal type and not from the caller.
TEST(ArrowJsonDecimal, ArraysUseTheTypeScale) {
  EXPECT_EQ(render(arrow::decimal128(10, 2), "[\"-1.05\"]"), "-1.05");
  EXPECT_EQ(render(arrow::decimal128(38, 38), "[\"0.00000000000000000000000000000000000001\"]"),
            "0.00000000000000000000000000000000000001");
  EXPECT_EQ(render(arrow::decimal256(76, 4), "[\"123.4500\"]"), "123.4500");
  // An unscaled 12 in a type of scale -3 must render as 12000.
  arrow::Decimal128Builder negative_scale(arrow::decimal128(5, -3));
  ASSERT_TRUE(negative_scale.Append(arrow::Decimal128(12)).ok());
  auto array = negative_scale.Finish().ValueOrDie();
  EXPECT_EQ(render(*array, 0, *arrow::field("d", array->type())), "12000");
}

// Text is embedded raw only when the field's type-name metadata is exactly "VARIANT", which is
// case-sensitive, and the whole text parses as one JSON value. Otherwise it is quoted, as with
// "{x", the empty string or "1 2".
TEST(ArrowJsonUtf8, VariantIsEmbeddedOnlyWhenValidJson) {
  const struct {
    const char* type_name;
    const char* text;
    const char* rendered;
  } cases[] = {
      {"VARIANT", "{\"x\":1}", "{\"x\":1}"},
      {"VARIANT", "[1, 2]", "[1, 2]"},
      {"VARIANT", "\"s\"", "\"s\""},
      {"VARIANT", "{x", "\"{x\""},
      {"VARIANT", "", "\"\""},
      {"VARIANT", "1 2", "\"1 2\""},
      {"variant", "{}", "\"{}\""},
      {"GEOMETRY", "{}", "\"{}\""},
      {"STRING", "a\tb", "\"a\\tb\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_utf8_value(out, c.text, *with_type_name("v", arrow::utf8(), c.type_name));
    EXPECT_EQ(out, c.rendered) << c.type_name << " " << c.text;
  }
  std::string out;
  // A field with no metadata at all also falls back to a quoted string.
  json::append_utf8_value(out, "{}", *arrow::field("v", arrow::utf8()));
  EXPECT_EQ(out, "\"{}\"");
}

// Nested output is compact, with no spaces after commas or colons. Null elements and null members
// print null, struct field names are escaped like strings, and intervals nested in structs keep
// their quoted text.
TEST(ArrowJsonNested, ListsStructsAndNulls) {
  const auto point = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())});
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    const char* text;
  } cases[] = {
      {arrow::list(arrow::int64()), "[[1, 2]]", "[1,2]"},
      {arrow::list(arrow::int64()), "[[]]", "[]"},
      {arrow::list(arrow::int64()), "[[1, null]]", "[1,null]"},
      {arrow::list(arrow::int64()), "[null]", "null"},
      {arrow::large_list(arrow::utf8()), "[[\"a\"]]", "[\"a\"]"},
      {arrow::fixed_size_list(arrow::int8(), 2), "[[1, 2]]", "[1,2]"},
      {arrow::list(arrow::list(arrow::boolean())), "[[[true], [], null]]", "[[true],[],null]"},
      {point, "[{\"a\": 1, \"b\": \"x\"}]", "{\"a\":1,\"b\":\"x\"}"},
      {point, "[{\"a\": null, \"b\": null}]", "{\"a\":null,\"b\":null}"},
      {arrow::struct_({}), "[{}]", "{}"},
      {arrow::struct_({arrow::field("i", arrow::month_interval())}), "[{\"i\": 14}]", "{\"i\":\"1-2\"}"},
      {arrow::struct_({arrow::field("q\"", arrow::int8())}), "[{\"q\\\"\": 1}]", "{\"q\\\"\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.type, c.values), c.text) << c.type->ToString() << " " << c.values;
}

// The list's child field carries the VARIANT metadata, so each element is judged on its own: valid
// JSON is embedded and "oops" is quoted.
TEST(ArrowJsonNested, ChildFieldMetadataReachesVariantValues) {
  const auto type = arrow::list(with_type_name("item", arrow::utf8(), "VARIANT"));
  EXPECT_EQ(render(type, "[[\"{\\\"k\\\":[1]}\", \"oops\"]]"), "[{\"k\":[1]},\"oops\"]");
}

// Every key becomes a member name string, whatever its type. Duplicate keys are kept in entry
// order. Float keys use NaN, Infinity and -Infinity, and struct keys become their own JSON text,
// escaped as a name.
TEST(ArrowJsonMap, KeysBecomeMemberNames) {
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    const char* text;
  } cases[] = {
      {arrow::map(arrow::int32(), arrow::utf8()), "[[[1, \"a\"], [2, \"b\"]]]", "{\"1\":\"a\",\"2\":\"b\"}"},
      {arrow::map(arrow::utf8(), arrow::int32()), "[[[\"k\", null], [\"k\", 2]]]", "{\"k\":null,\"k\":2}"},
      {arrow::map(arrow::utf8(), arrow::int32()), "[[[\"\", 1]]]", "{\"\":1}"},
      {arrow::map(arrow::utf8(), arrow::int32()), "[[]]", "{}"},
      {arrow::map(arrow::utf8(), arrow::int32()), "[null]", "null"},
      {arrow::map(arrow::boolean(), arrow::int32()), "[[[true, 1]]]", "{\"true\":1}"},
      {arrow::map(arrow::float64(), arrow::int32()), "[[[1.5, 1], [NaN, 2], [Inf, 3], [-Inf, 4]]]",
       "{\"1.5\":1,\"NaN\":2,\"Infinity\":3,\"-Infinity\":4}"},
      {arrow::map(arrow::float32(), arrow::int32()), "[[[-Inf, 1]]]", "{\"-Infinity\":1}"},
      {arrow::map(arrow::decimal128(5, 2), arrow::int32()), "[[[\"1.50\", 1]]]", "{\"1.50\":1}"},
      {arrow::map(arrow::date32(), arrow::int32()), "[[[0, 1]]]", "{\"1970-01-01\":1}"},
      {arrow::map(arrow::struct_({arrow::field("a", arrow::utf8())}), arrow::int32()),
       "[[[{\"a\": \"x\"}, 1]]]", "{\"{\\\"a\\\":\\\"x\\\"}\":1}"},
      {arrow::map(arrow::utf8(), arrow::list(arrow::int32())), "[[[\"l\", [1, 2]]]]", "{\"l\":[1,2]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.type, c.values), c.text) << c.type->ToString() << " " << c.values;
}

TEST(ArrowJsonMap, NullKeyIsTheTextNull) {
  // Map builders refuse null keys, so the entries are assembled by hand.
  auto keys = from_json(arrow::utf8(), "[null, \"b\"]");
  // The entries struct has the key/value layout of a map's entries, so it can be passed straight
  // to `append_map_json`.
  auto values = from_json(arrow::int32(), "[1, 2]");
  auto entries = arrow::StructArray::Make({keys, values}, {arrow::field("key", arrow::utf8()),
                                                           arrow::field("value", arrow::int32())})
                     .ValueOrDie();
  std::string out;
  const arrow::MapType map_type(arrow::utf8(), arrow::int32());
  // `value_field()` of the map type is its entries field, which gives `append_map_json` the child
  // fields it formats with.
  ASSERT_TRUE(json::append_map_json(out, *entries, *map_type.value_field()));
  EXPECT_EQ(out, "{\"null\":1,\"b\":2}");
}

// An entries struct without the two key and value children is refused with an Internal error that
// names the struct type.
TEST(ArrowJsonMap, EntriesOfAnotherShapeAreInternal) {
  auto keys = from_json(arrow::utf8(), "[\"a\"]");
  auto entries = arrow::StructArray::Make({keys}, {arrow::field("key", arrow::utf8())}).ValueOrDie();
  std::string out;
  auto st = json::append_map_json(out, *entries, *arrow::field("entries", entries->type(), false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, ErrorCode::Internal);
  EXPECT_EQ(st.error().message_text, "Map entries field has unexpected shape: Struct(\"key\": Utf8)");
}

// Types with no JSON form give InvalidArgument wherever they appear, at the top level or inside a
// list, struct or map value.
TEST(ArrowJsonErrors, TypesWithoutJsonFormAtAnyDepth) {
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    const char* message;
  } cases[] = {
      {arrow::float16(), "[1]", "JSON stringification not implemented for Arrow type Float16"},
      {arrow::time32(arrow::TimeUnit::SECOND), "[1]",
       "JSON stringification not implemented for Arrow type Time32(Second)"},
      {arrow::utf8_view(), "[\"a\"]", "JSON stringification not implemented for Arrow type Utf8View"},
      {arrow::list(arrow::time64(arrow::TimeUnit::NANO)), "[[1]]",
       "JSON stringification not implemented for Arrow type Time64(Nanosecond)"},
      {arrow::struct_({arrow::field("d", arrow::decimal64(5, 1))}), "[{\"d\": \"1.0\"}]",
       "JSON stringification not implemented for Arrow type Decimal64(5, 1)"},
      {arrow::map(arrow::utf8(), arrow::binary_view()), "[[[\"k\", \"v\"]]]",
       "JSON stringification not implemented for Arrow type BinaryView"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.type, c.values), std::string("error InvalidArgument: ") + c.message) << c.type->ToString();
  }
  // The dictionary-encoded row 0 fails, while row 1, being null, renders null. This shows that the
  // null check comes before the type dispatch.
  auto dict = arrow::DictionaryArray::FromArrays(from_json(arrow::int8(), "[0, null]"),
                                                 from_json(arrow::utf8(), "[\"a\"]"))
                  .ValueOrDie();
  EXPECT_EQ(render(*dict, 0, *arrow::field("d", dict->type())),
            "error InvalidArgument: JSON stringification not implemented for Arrow type Dictionary(Int8, Utf8)");
  EXPECT_EQ(render(*dict, 1, *arrow::field("d", dict->type())), "null");
  // A null of such a type is still null.
  EXPECT_EQ(render(arrow::float16(), "[null]"), "null");
}

// Each array is sliced to start at row 1, so logical row 0 must read the original second element.
// Offsets have to be applied for offsets, child arrays and validity bits alike.
TEST(ArrowJsonSlices, RowsAreLogicalInSlicedArrays) {
  const auto point = arrow::struct_({arrow::field("a", arrow::int32())});
  const struct {
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    const char* text;
  } cases[] = {
      {arrow::list(arrow::int32()), "[[1], [2, 3], [4]]", "[2,3]"},
      {arrow::fixed_size_list(arrow::int32(), 1), "[[1], [2], [3]]", "[2]"},
      {point, "[{\"a\": 1}, {\"a\": 2}, {\"a\": 3}]", "{\"a\":2}"},
      {arrow::map(arrow::int32(), arrow::int32()), "[[[1, 1]], [[2, 2], [3, 3]], [[4, 4]]]", "{\"2\":2,\"3\":3}"},
      {arrow::utf8(), "[\"a\", \"b\", \"c\"]", "\"b\""},
      {arrow::boolean(), "[false, true, false]", "true"},
  };
  for (const auto& c : cases) {
    auto sliced = from_json(c.type, c.values)->Slice(1, 2);
    EXPECT_EQ(render(*sliced, 0, *arrow::field("c", c.type)), c.text) << c.type->ToString();
  }
  // A struct whose children are themselves offset inside a sliced list.
  auto nested = from_json(arrow::list(point), "[[{\"a\": 1}], [{\"a\": 2}, {\"a\": 3}]]")->Slice(1);
  EXPECT_EQ(render(*nested, 0, *arrow::field("c", nested->type())), "[{\"a\":2},{\"a\":3}]");
}

// Debug names include the type's parameters: the unit, a quoted time zone, the list size, the key
// and item types, and the precision with its signed scale.
TEST(ArrowJsonDebugNames, ParameterisedTypes) {
  EXPECT_EQ(json::type_debug_name(*arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC")),
            "Timestamp(Microsecond, \"Etc/UTC\")");
  EXPECT_EQ(json::type_debug_name(*arrow::fixed_size_list(arrow::int32(), 3)), "FixedSizeList(Int32, 3)");
  EXPECT_EQ(json::type_debug_name(*arrow::map(arrow::utf8(), arrow::float64())), "Map(Utf8, Float64)");
  EXPECT_EQ(json::type_debug_name(*arrow::decimal256(40, -2)), "Decimal256(40, -2)");
}

}  // namespace
