/*
 * Checks how type text maps to Arrow types and to integer codes. parse_type takes a type spelling,
 * an optional interval hint and a starting nesting depth, and returns an Arrow type or null. The
 * decimal parameter parser, the comma splitters and the angle-bracket extractor are tested as
 * separate helpers. A last table fixes the integer code that each spelling converts to. Each table
 * pairs input text with the expected result and prints the input when a case fails.
 */
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "metadata/type_mapping.hpp"

namespace {

namespace tm = metadata::type_mapping;

// The parsed type's text form, or "none".
std::string parsed(std::string_view text, std::optional<std::string_view> hint = std::nullopt) {
  // Starts at depth 0, so the full nesting allowance is available. A null result becomes the text
  // none, so failures compare as plain strings.
  auto type = tm::parse_type(text, hint, 0);
  return type ? type->ToString() : "none";
}

// Names match without regard to case or surrounding whitespace, and a trailing NOT NULL is
// dropped. Missing decimal parameters take defaults, so DEC(5) keeps precision 5 and takes scale
// 18. A TIMESTAMP precision does not change the unit. Any unrecognised or bracket-only name falls
// back to string, and only empty or blank text yields none.
TEST(TypeMappingParse, BaseNames) {
  const struct {
    const char* text;
    const char* type;
  } cases[] = {
      {"int", "int32"},
      {" Int ", "int32"},
      {"INT NOT NULL", "int32"},
      {"\tinteger\n", "int32"},
      {"BOOLEAN", "bool"},
      {"bool", "bool"},
      {"TINYINT", "int8"},
      {"byte", "int8"},
      {"SMALLINT", "int16"},
      {"short", "int16"},
      {"BIGINT", "int64"},
      {"long", "int64"},
      {"FLOAT", "float"},
      {"real", "float"},
      {"DOUBLE", "double"},
      {"decimal(12, 4)", "decimal128(12, 4)"},
      {"NUMERIC", "decimal128(38, 18)"},
      {"DEC(5)", "decimal128(5, 18)"},
      {"DATE", "date32[day]"},
      {"TIMESTAMP", "timestamp[us, tz=Etc/UTC]"},
      {"timestamp_ltz", "timestamp[us, tz=Etc/UTC]"},
      {"TIMESTAMP(3)", "timestamp[us, tz=Etc/UTC]"},
      {"TIMESTAMP_NTZ", "timestamp[us]"},
      {"BINARY", "binary"},
      {"varbinary", "binary"},
      {"STRING", "string"},
      {"VARCHAR(10)", "string"},
      {"CHAR(3)", "string"},
      {"TEXT", "string"},
      {"VOID", "string"},
      {"GEOMETRY", "string"},
      {"VARIANT", "string"},
      {"NULL", "string"},
      {"(x)", "string"},
      {"unknown_thing", "string"},
      // Unicode upper case: dotless i and the long s have ASCII upper cases.
      {"\xC4\xB1nt", "int32"},
      {"\xC5\xBFtring", "string"},
      {"\xEF\xAC\x82oat", "float"},
      {"", "none"},
      {"   ", "none"},
  };
  // The input is quoted in the failure message so that the cases with leading or trailing
  // whitespace stay visible.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.type) << '"' << c.text << '"';
}

// A recognised hint decides the interval kind and overrides the text, so DAY TO SECOND with hint
// YEAR TO MONTH gives month_interval. An empty or unrecognised hint leaves the text in charge, and
// a bare INTERVAL is day-time.
TEST(TypeMappingParse, IntervalUnits) {
  const struct {
    const char* text;
    std::optional<std::string_view> hint;
    const char* type;
  } cases[] = {
      {"INTERVAL YEAR TO MONTH", std::nullopt, "month_interval"},
      {"INTERVAL DAY TO SECOND", std::nullopt, "day_time_interval"},
      {"INTERVAL", std::nullopt, "day_time_interval"},
      {"interval month", std::nullopt, "month_interval"},
      {"INTERVAL DAY TO SECOND", "YEAR TO MONTH", "month_interval"},
      {"INTERVAL YEAR TO MONTH", "day to second", "day_time_interval"},
      {"INTERVAL YEAR", "", "month_interval"},
      {"INTERVAL YEAR", "something", "month_interval"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text, c.hint), c.type) << c.text;
}

// Any malformed inner type or missing closing bracket makes the whole type none. MAP needs exactly
// two parts, and each STRUCT field needs a name, a colon and a type. An empty STRUCT body is
// allowed, and text after the final closing bracket is ignored.
TEST(TypeMappingParse, NestedTypes) {
  const struct {
    const char* text;
    const char* type;
  } cases[] = {
      {"ARRAY<INT>", "list<item: int32>"},
      {"array < string >", "list<item: string>"},
      {"ARRAY<INT", "none"},
      {"ARRAY", "none"},
      {"ARRAY<>", "none"},
      {"ARRAY<ARRAY<>>", "none"},
      {"MAP<STRING, ARRAY<INT>>", "map<string, list<item: int32>>"},
      {"MAP<STRING>", "none"},
      {"MAP<INT, INT, INT>", "none"},
      {"MAP<, INT>", "none"},
      {"STRUCT<a: INT, b: DECIMAL(10,2)>", "struct<a: int32, b: decimal128(10, 2)>"},
      {"STRUCT<>", "struct<>"},
      {"STRUCT< >", "struct<>"},
      {"STRUCT<a INT>", "none"},
      {"STRUCT<: INT>", "none"},
      {"STRUCT<a: INT,>", "none"},
      {"STRUCT<a: >", "none"},
      {"STRUCT<g: GEOMETRY>", "struct<g: string>"},
      {"STRUCT<`Odd Name`: INT>", "struct<`Odd Name`: int32>"},
      {"STRUCT<s: STRUCT<x: MAP<INT, STRING>>>", "struct<s: struct<x: map<int32, string>>>"},
      {"STRUCT<a: ARRAY<INT>>trailing", "struct<a: list<item: int32>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.type) << c.text;
}

// Fixes the field layout behind the type text. Struct fields keep the given case and are nullable,
// and a list item is a nullable field named item. Map entries are a non-nullable struct holding a
// non-nullable key and a nullable value, and the keys are not marked sorted.
TEST(TypeMappingParse, NestedFieldShapes) {
  auto st = tm::parse_type("STRUCT<A: INT>", std::nullopt, 0);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->field(0)->name(), "A");
  EXPECT_TRUE(st->field(0)->nullable());

  auto list = tm::parse_type("ARRAY<INT>", std::nullopt, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->field(0)->name(), "item");
  EXPECT_TRUE(list->field(0)->nullable());

  // static_pointer_cast does no check, so this relies on the MAP spelling parsing to a map type; a
  // null result stays null for the assertion below.
  auto map = std::static_pointer_cast<arrow::MapType>(tm::parse_type("MAP<STRING, INT>", std::nullopt, 0));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->value_field()->name(), "entries");
  EXPECT_FALSE(map->value_field()->nullable());
  EXPECT_EQ(map->key_field()->name(), "key");
  EXPECT_FALSE(map->key_field()->nullable());
  EXPECT_EQ(map->item_field()->name(), "value");
  EXPECT_TRUE(map->item_field()->nullable());
  EXPECT_FALSE(map->keys_sorted());

  // The hint reaches nested intervals.
  EXPECT_EQ(parsed("ARRAY<INTERVAL>", "YEAR TO MONTH"), "list<item: month_interval>");
}

// The third argument is the depth the parse starts at, and depth 64 is refused. nest(63) puts INT
// at depth 63 and passes, while nest(64) puts it at 64 and fails. This matches INT started
// directly at 63 versus 64.
TEST(TypeMappingParse, NestingDepthLimit) {
  // Wraps INT in the given number of ARRAY< prefixes and closes every one, so the text is always
  // well formed.
  auto nest = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "ARRAY<";
    text += "INT";
    text.append(static_cast<std::size_t>(levels), '>');
    return text;
  };
  EXPECT_NE(tm::parse_type(nest(63), std::nullopt, 0), nullptr);
  EXPECT_EQ(tm::parse_type(nest(64), std::nullopt, 0), nullptr);
  EXPECT_EQ(tm::parse_type("INT", std::nullopt, 64), nullptr);
  EXPECT_NE(tm::parse_type("INT", std::nullopt, 63), nullptr);
  // Deep hostile input is refused without exhausting the stack.
  EXPECT_EQ(tm::parse_type(nest(100000), std::nullopt, 0), nullptr);
}

// Missing or unparsable parameters give precision 38 and scale 18. Precision is kept within 1 to
// 38: 0 gives 1, and 99, 256 and -1 all give 38. Scale is kept at no less than -38, so -99 and
// -128 give -38, but -129 falls back to 18. Plus signs and leading zeros are accepted, a third
// number is ignored, and brackets that are out of order or unclosed give the defaults.
TEST(TypeMappingDecimal, Params) {
  const struct {
    const char* text;
    int precision;
    int scale;
  } cases[] = {
      {"DECIMAL", 38, 18},
      {"DECIMAL(10,2)", 10, 2},
      {"DECIMAL( 10 , 2 )", 10, 2},
      {"DECIMAL(10)", 10, 18},
      {"DECIMAL(0,0)", 1, 0},
      {"DECIMAL(99,-99)", 38, -38},
      {"DECIMAL(+7,+3)", 7, 3},
      {"DECIMAL(256,2)", 38, 2},
      {"DECIMAL(x,y)", 38, 18},
      {"DECIMAL(,)", 38, 18},
      {"DECIMAL(-1,2)", 38, 2},
      {"DECIMAL(5,-128)", 5, -38},
      {"DECIMAL(5,-129)", 5, 18},
      {"DECIMAL(5,2,9)", 5, 2},
      {"DECIMAL(007,02)", 7, 2},
      {"DECIMAL)(5,2", 38, 18},
      {"DECIMAL(5,2", 38, 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tm::parse_decimal_params(c.text),
              (tm::DecimalParams{static_cast<std::uint8_t>(c.precision), static_cast<std::int8_t>(c.scale)}))
        << c.text;
  }
}

// Splits at every separator, even inside brackets, trims each piece and keeps empty ones. Empty
// input yields one empty piece rather than none.
TEST(TypeMappingSplit, SplitTrimmedKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V pieces;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {" a , b ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a(1,2)", {"a(1", "2)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tm::split_trimmed(c.text, ','), c.pieces) << c.text;
}

// Only commas outside angle and round brackets split, so DECIMAL(10,2) and MAP<INT, INT> stay
// whole.
TEST(TypeMappingSplit, TopLevelCommasAndBrackets) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tm::split_top_level_commas("a: INT, b: DECIMAL(10,2), c: MAP<INT, INT>"),
            (V{"a: INT", "b: DECIMAL(10,2)", "c: MAP<INT, INT>"}));
  EXPECT_EQ(tm::split_top_level_commas(""), (V{""}));
  EXPECT_EQ(tm::split_top_level_commas("a,"), (V{"a", ""}));
  // The depth may go below zero; commas there do not split.
  EXPECT_EQ(tm::split_top_level_commas("a>,b"), (V{"a>,b"}));

  // Returns the trimmed text between the first < and its matching >, dropping anything after it. A
  // > before any < gives nullopt, and so does text with no bracket at all.
  EXPECT_EQ(tm::inside_angle_brackets("ARRAY< INT >"), "INT");
  EXPECT_EQ(tm::inside_angle_brackets("A<B<C>>x"), "B<C>");
  EXPECT_EQ(tm::inside_angle_brackets("A>B<"), std::nullopt);
  EXPECT_EQ(tm::inside_angle_brackets("INT"), std::nullopt);
}

// Spellings are trimmed but otherwise read as a single name. INT NOT NULL and INTERVAL DAY TO
// SECOND give 1111, the same code as unrecognised or empty text, while bare INTERVAL gives 12 like
// the string types. CHAR gets its own code, unlike VARCHAR and TEXT.
TEST(TypeMappingXdbc, Codes) {
  const struct {
    const char* text;
    int code;
  } cases[] = {
      {"BOOLEAN", 16},   {"bool", 16},          {"TINYINT", -6},   {"BYTE", -6},
      {"SMALLINT", 5},   {"SHORT", 5},          {"INT", 4},        {"INTEGER", 4},
      {"BIGINT", -5},    {"LONG", -5},          {"FLOAT", 6},      {"REAL", 6},
      {"DOUBLE", 8},     {"DECIMAL(10,2)", 3},  {"DEC", 3},        {"NUMERIC", 3},
      {"DATE", 91},      {"TIMESTAMP", 93},     {"TIMESTAMP_NTZ", 93}, {"timestamp_ltz", 93},
      {"STRING", 12},    {"VARCHAR(5)", 12},    {"TEXT", 12},      {"CHAR(1)", 1},
      {"BINARY", -2},    {"VARBINARY", -2},     {"VOID", 12},      {"NULL", 12},
      {"INTERVAL", 12},  {"ARRAY<INT>", 2003},  {"map<string,int>", 2000}, {"STRUCT<a: INT>", 2002},
      {" INT ", 4},      {"INTERVAL DAY TO SECOND", 1111}, {"INT NOT NULL", 1111},
      {"GEOMETRY", 1111}, {"VARIANT", 1111},    {"", 1111},
  };
  for (const auto& c : cases) EXPECT_EQ(tm::selvandrix_type_to_xdbc(c.text), c.code) << c.text;
}

}  // namespace
