/*
 * Tests the JSON layer: parsing text into Values that keep positions, reading typed records from
 * them, bounding the memory a read may take, and writing compact JSON. The test types are declared
 * in an anonymous namespace. Their FromJson specialisations, built on read_enum and RecordReader,
 * give each type its own shape and message wording. read<T> runs the whole path from text to typed
 * value. read_value<T> reads a Value that was already parsed. Expected messages are compared
 * whole, so a position or wording change in the parser or readers shows up here.
 */
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "util/json/parser.hpp"
#include "util/json/reader.hpp"
#include "util/json/writer.hpp"
#include "support/json_failure.hpp"

namespace {

using util::json::ArrayForm;
using util::json::FromJson;
using util::json::Kind;
using util::json::Parsed;
using util::json::RecordReader;
using util::json::Value;

// Three, two and one variants give the three wordings of the unknown-variant message: "one of" a
// list, "A or B", and a single name.
enum class Color { Red, Green, Blue };
enum class Side { Left, Right };
enum class Single { One };

// The nested record: id is required and label optional, so `[7]` and `{"id":7}` are both complete.
struct Item {
  std::int64_t id = 0;
  std::optional<std::string> label;
};

// One member of each kind: required, optional, defaulted, nested record.
struct Probe {
  std::string name;
  // A 32-bit member, so text that reads fine as i64 fails here as "invalid value" once it leaves
  // the i32 range.
  std::int32_t count = 0;
  std::optional<Color> color;
  // Read with a default, so a missing key gives an empty vector while null is a type fault.
  std::vector<std::string> tags;
  std::optional<Item> item;
};

// Optional members keep their place when given as an array.
struct Pair {
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// A single required nested record, used for the singular "1 element" wording and for reading a
// Value parsed separately.
struct Wrapper {
  Item item;
};

// A reader that finds no memory.
struct Greedy {};

}  // namespace

// The specialisations are written at global scope with qualified names because an explicit
// specialisation must appear in a namespace enclosing util::json, which the anonymous namespace is
// not.
template <>
struct util::json::FromJson<Greedy> {
  // Throws on any input; RefusedMemoryIsResourceExhausted checks that read<Greedy> reports this as
  // ResourceExhausted instead of letting it escape.
  static Parsed<Greedy> read(const Value&) { throw std::bad_alloc(); }
};

template <>
struct util::json::FromJson<Color> {
  static Parsed<Color> read(const Value& v) {
    // Strings are matched exactly against the table, so "red" is refused. The table order is the
    // order of the names listed in the unknown-variant message.
    return read_enum<Color>(v, {{"RED", Color::Red}, {"GREEN", Color::Green}, {"BLUE", Color::Blue}});
  }
};

template <>
struct util::json::FromJson<Side> {
  static Parsed<Side> read(const Value& v) { return read_enum<Side>(v, {{"LEFT", Side::Left}, {"RIGHT", Side::Right}}); }
};

template <>
struct util::json::FromJson<Single> {
  static Parsed<Single> read(const Value& v) { return read_enum<Single>(v, {{"ONE", Single::One}}); }
};

template <>
struct util::json::FromJson<Item> {
  static Parsed<Item> read(const Value& v) {
    // The reader takes the value, the name used in "expected struct Item" messages, and the listed
    // keys. Keys outside the list are skipped. finish hands back the record or the first fault
    // met, in document order.
    RecordReader r(v, "Item", {"id", "label"});
    Item item;
    item.id = r.required<std::int64_t>("id");
    item.label = r.optional<std::string>("label");
    return r.finish(std::move(item));
  }
};

template <>
struct util::json::FromJson<Probe> {
  static Parsed<Probe> read(const Value& v) {
    // The key list puts name first, so "{}" reports name as the missing field before count. In
    // array form the elements follow this order.
    RecordReader r(v, "Probe", {"name", "count", "color", "tags", "item"});
    Probe probe;
    probe.name = r.required<std::string>("name");
    probe.count = r.required<std::int32_t>("count");
    probe.color = r.optional<Color>("color");
    // An absent key yields the given default. A present null is still read as a vector and fails.
    probe.tags = r.with_default<std::vector<std::string>>("tags", {});
    // A null or absent item leaves no Item. A present one is read through FromJson<Item>, so its
    // faults use Item's wording and positions.
    probe.item = r.optional<Item>("item");
    return r.finish(std::move(probe));
  }
};

template <>
struct util::json::FromJson<Pair> {
  static Parsed<Pair> read(const Value& v) {
    // With default_tail, `["a"]` is refused for Pair, so an empty optional must be written as null
    // to keep its place. Without it, as Probe shows, the array may end once only optional and
    // defaulted members remain.
    RecordReader r(v, "Pair", {"first", "second"}, ArrayForm::default_tail);
    Pair pair;
    pair.first = r.optional<std::string>("first");
    pair.second = r.optional<std::string>("second");
    return r.finish(std::move(pair));
  }
};

template <>
struct util::json::FromJson<Wrapper> {
  static Parsed<Wrapper> read(const Value& v) {
    RecordReader r(v, "Wrapper", {"item"});
    Wrapper wrapper;
    wrapper.item = r.required<Item>("item");
    return r.finish(std::move(wrapper));
  }
};

namespace {

using test_support::json_failure;

// A successful parse yields "<no failure>" rather than touching error(), so it surfaces as a plain
// mismatch in EXPECT_EQ.
std::string parse_failure(std::string_view text) {
  auto result = util::json::parse(text);
  return result ? "<no failure>" : result.error().message_text;
}

// An input and the exact text expected for it. The fraction test reuses message for the expected
// number spelling.
struct Case {
  std::string text;
  std::string message;
};

// The key is copied into an owned string for each item.
struct Entry {
  std::string key;  // empty for array elements
  Value value;
};

// The items of an array or object, in document order.
std::vector<Entry> items_of(const Value& container) {
  std::vector<Entry> entries;
  // Each next() that returns true moves key() and value() to the following item; the loop ends at
  // the first false.
  util::json::Items items(container);
  while (items.next()) entries.push_back({std::string(items.key()), items.value()});
  return entries;
}

// ---------------------------------------------------------------- parser

TEST(JsonParse, ReadsItemsWithPositionsAndRepeatedKeys) {
  // The key "a" is given twice; both members are kept, in order.
  auto value = util::json::parse(" {\"a\": [1, -2.5e3, true, null],\n \"a\": \"x\"} ");
  ASSERT_TRUE(value) << value.error().message_text;
  ASSERT_EQ(value->kind, Kind::Object);
  auto members = items_of(*value);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "a");
  auto elements = items_of(members[0].value);
  ASSERT_EQ(elements.size(), 4u);
  // Numbers keep their source text; is_integer is false for -2.5e3 although its value is whole.
  EXPECT_TRUE(elements[0].value.is_integer());
  EXPECT_EQ(elements[1].value.text(), "-2.5e3");
  EXPECT_FALSE(elements[1].value.is_integer());
  EXPECT_TRUE(elements[2].value.boolean());
  EXPECT_EQ(elements[3].value.kind, Kind::Null);
  EXPECT_EQ(value->start, (util::json::Position{1, 1}));
  EXPECT_EQ(value->end, (util::json::Position{2, 10}));
  // "x" begins after the six characters ` "a": ` and its closing quote is the ninth character.
  EXPECT_EQ(members[1].value.start, (util::json::Position{2, 6}));
  EXPECT_EQ(members[1].value.end, (util::json::Position{2, 9}));
  // last_member gives the last of repeated keys, and a false value when the key is absent.
  EXPECT_EQ(util::json::last_member(*value, "a")->text(), "x");
  EXPECT_FALSE(util::json::last_member(*value, "b"));
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto value = util::json::parse(
      R"("q\"b\\s\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00 raw é€😀")");
  ASSERT_TRUE(value) << value.error().message_text;
  EXPECT_EQ(value->text(), "q\"b\\s/\b\f\n\r\tA\u00e9\u20ac\U0001F600 raw \u00e9\u20ac\U0001F600");
}

TEST(JsonParse, SyntaxFailuresCarryTheirPosition) {
  // A fault is placed at the last character read. "[1,]" fails at the `]`, column 4. "trve" fails
  // at `v`, column 3, while "tru" runs out first. EOF faults sit at the text's end, and column 0
  // means nothing was read. A leading surrogate followed by another escape is reported after that
  // escape, at column 13.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"{\"a\":[1,2", "EOF while parsing a list at line 1 column 9"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trve", "expected value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid UTF-8 in string at line 1 column 2"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // encoded surrogate
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},      // cut short
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_failure(c.text), c.message) << "input: " << c.text;
}

TEST(JsonParse, LimitsNestingDepth) {
  // nested(d) builds arrays d deep: d opening brackets then d closing ones.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(util::json::parse(nested(util::json::kMaxDepth)));
  // The fault is placed at the first bracket past the limit, column kMaxDepth + 1.
  EXPECT_EQ(parse_failure(nested(util::json::kMaxDepth + 1)), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_NE(parse_failure(std::string(1'000'000, '[')).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonParse, ReadsLargeBodiesWhole) {
  // 8 << 20 is 8 MiB of one letter, followed by 200,000 small rows, so neither a long string nor a
  // long array is cut short.
  std::string attachment(8 << 20, 'A');
  std::string body = "{\"attachment\":\"" + attachment + "\",\"rows\":[";
  for (int i = 0; i < 200'000; ++i) body += i ? ",[\"x\",1]" : "[\"x\",1]";
  body += "]}";
  auto value = util::json::parse(body);
  ASSERT_TRUE(value) << value.error().message_text;
  auto members = items_of(*value);
  EXPECT_EQ(members[0].value.text().size(), attachment.size());
  EXPECT_EQ(items_of(members[1].value).size(), 200'000u);
}

// ---------------------------------------------------------------- records

TEST(JsonRecord, ReadsObjectFormSkippingUnknownKeys) {
  // "extra" is unknown and repeated, and so are the "name" keys nested inside it; none of them is
  // a Probe member. "Name" differs in case and is skipped too. "big" would be out of range as a
  // read number, but as an unknown member it only has to be valid syntax. Item's reader skips
  // "more" the same way.
  auto probe = util::json::read<Probe>(
      R"({"extra": {"deep": [1, {"name": 5}], "name": 5}, "name": "a", "count": -7,)"
      R"( "Name": 1, "color": "BLUE", "extra": [true, "s"], "big": 1.5e999,)"
      R"( "item": {"id": 9, "label": null, "more": {}}})");
  ASSERT_TRUE(probe) << probe.error().message_text;
  EXPECT_EQ(probe->name, "a");
  EXPECT_EQ(probe->count, -7);
  EXPECT_EQ(probe->color, Color::Blue);
  // tags is absent, so with_default leaves the vector empty.
  EXPECT_TRUE(probe->tags.empty());
  ASSERT_TRUE(probe->item);
  EXPECT_EQ(probe->item->id, 9);
  EXPECT_FALSE(probe->item->label);
}

TEST(JsonRecord, OptionalMembersMayBeNullOrMissing) {
  auto probe = util::json::read<Probe>(R"({"name":"a","count":1,"color":null,"item":null,"tags":["t"]})");
  ASSERT_TRUE(probe) << probe.error().message_text;
  EXPECT_FALSE(probe->color);
  EXPECT_FALSE(probe->item);
  EXPECT_EQ(probe->tags, std::vector<std::string>{"t"});
}

TEST(JsonRecord, FailureMessages) {
  // A missing field is reported at the closing brace of the object lacking it. For `{"count":1}`
  // that is column 11; for the inner `{}` of item it is column 31. A duplicate is placed at the
  // end of its repeated key. A container of the wrong type is placed before it begins: column 29
  // for tags `{}`. A scalar of the wrong type is placed at its last character. Strings are quoted
  // with escapes in messages; other scalars are quoted in backticks.
  const std::vector<Case> cases = {
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {"{}", "missing field `name` at line 1 column 2"},  // first missing in table order
      {"{\n  \"count\": 1\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","count":1,"item":{}})", "missing field `id` at line 1 column 31"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":1,"item":null,"item":null})", "duplicate field `item` at line 1 column 40"},
      {R"({"name":"a","count":1,"color":"PURPLE"})",
       "unknown variant `PURPLE`, expected one of `RED`, `GREEN`, `BLUE` at line 1 column 38"},
      {R"({"name":"a","count":1,"color":"red"})",
       "unknown variant `red`, expected one of `RED`, `GREEN`, `BLUE` at line 1 column 35"},
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"name":"a","count":1,"tags":[null]})", "invalid type: null, expected a string at line 1 column 34"},
      {R"({"name":"a","count":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"name":"a","count":1,"item":"x"})", "invalid type: string \"x\", expected struct Item at line 1 column 32"},
      {R"({"name":"a","count":1,"item":true})", "invalid type: boolean `true`, expected struct Item at line 1 column 33"},
      {"\"x\"", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"\"a\\\"\\n\"", "invalid type: string \"a\\\"\\n\", expected struct Probe at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {"{\n  \"name\": \"a\",\n  \"count\": 1.5\n}",
       "invalid type: floating point `1.5`, expected i32 at line 3 column 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<Probe>(c.text), c.message) << "input: " << c.text;
}

TEST(JsonRecord, IntegerMembersMustFitTheirWidth) {
  // The value follows `{"name":"a","count":`, so it starts at column 21.
  const std::vector<Case> cases = {
      {"\"5\"", "invalid type: string \"5\", expected i32 at line 1 column 23"},
      {"1.5", "invalid type: floating point `1.5`, expected i32 at line 1 column 23"},
      {"12.0", "invalid type: floating point `12.0`, expected i32 at line 1 column 24"},
      {"1e3", "invalid type: floating point `1000.0`, expected i32 at line 1 column 23"},
      {"3000000000", "invalid value: integer `3000000000`, expected i32 at line 1 column 30"},
      {"-3000000000", "invalid value: integer `-3000000000`, expected i32 at line 1 column 31"},
      {"99999999999999999999", "invalid type: floating point `1e20`, expected i32 at line 1 column 40"},
      {"1e400", "number out of range at line 1 column 25"},
      {"null", "invalid type: null, expected i32 at line 1 column 24"},
      {"true", "invalid type: boolean `true`, expected i32 at line 1 column 24"},
      {"[1]", "invalid type: sequence, expected i32 at line 1 column 20"},
      {"{}", "invalid type: map, expected i32 at line 1 column 20"},
  };
  // Each value is wrapped as the count member of an otherwise valid Probe.
  for (const Case& c : cases)
    EXPECT_EQ(json_failure<Probe>("{\"name\":\"a\",\"count\":" + c.text + "}"), c.message) << "value: " << c.text;

  // The lowest i32 is accepted: the range check includes its negative end.
  auto edge = util::json::read<Probe>(R"({"name":"a","count":-2147483648})");
  ASSERT_TRUE(edge) << edge.error().message_text;
  EXPECT_EQ(edge->count, INT32_MIN);
}

TEST(JsonRecord, IntegerWidthsAtTheirLimits) {
  // read<T> also reads plain scalars, each up to the exact limits of its width; "-0" reads as
  // integer zero.
  EXPECT_EQ(util::json::read<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(util::json::read<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(util::json::read<std::int64_t>("-0"), 0);
  EXPECT_EQ(util::json::read<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(util::json::read<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  const std::vector<Case> i64 = {
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
  };
  for (const Case& c : i64) EXPECT_EQ(json_failure<std::int64_t>(c.text), c.message);
  EXPECT_EQ(json_failure<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(json_failure<std::uint16_t>("-1"), "invalid value: integer `-1`, expected u16 at line 1 column 2");
  EXPECT_EQ(json_failure<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
}

TEST(JsonRecord, FractionsAreNamedByTheirShortestForm) {
  // Each fraction is named by its shortest round-trip spelling, and the column is the text length
  // because a scalar fault sits at its last character. Whole values below 1e16 get ".0", and 1e16
  // and above switch to exponent form. 0.000001 and 1.5e-7 also switch, while 0.0001 does not.
  // 1e-400 underflows to 0.0 instead of failing, and 12345678901234567.5 rounds at double
  // precision.
  const std::vector<Case> cases = {
      {"1.5", "1.5"},
      {"12.0", "12.0"},
      {"-0.0", "-0.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1.5e20", "1.5e20"},
      {"0.0001", "0.0001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"123.456e1", "1234.56"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
      {"1234567890123456.8", "1234567890123456.8"},
      {"12345678901234567.5", "1.2345678901234568e16"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_failure<std::int64_t>(c.text),
              "invalid type: floating point `" + c.message + "`, expected i64 at line 1 column " +
                  std::to_string(c.text.size()))
        << "value: " << c.text;
}

TEST(JsonRecord, EnumerationsFromStrings) {
  EXPECT_EQ(util::json::read<Color>("\"GREEN\""), Color::Green);
  const std::vector<Case> cases = {
      {"\"Green\"", "unknown variant `Green`, expected one of `RED`, `GREEN`, `BLUE` at line 1 column 7"},
      {"null", "expected value at line 1 column 1"},
      {" 5", "expected value at line 1 column 2"},
      {"[\"RED\"]", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<Color>(c.text), c.message) << "input: " << c.text;
  // With two variants the message reads "A or B"; with one it just names it.
  EXPECT_EQ(json_failure<Side>("\"UP\""), "unknown variant `UP`, expected `LEFT` or `RIGHT` at line 1 column 4");
  EXPECT_EQ(json_failure<Single>("\"TWO\""), "unknown variant `TWO`, expected `ONE` at line 1 column 5");
}

TEST(JsonRecord, ReportsTheFirstFaultInDocumentOrder) {
  // Faults come in the order they are met. In the third case the bad first "name" precedes its
  // duplicate. In the last case the duplicate at column 18 precedes the bad count.
  const std::vector<Case> cases = {
      // A wrong type anywhere comes before missing fields, which are noticed at '}'.
      {R"({"count":"x"})", "invalid type: string \"x\", expected i32 at line 1 column 12"},
      {R"({"count":"x","name":5})", "invalid type: string \"x\", expected i32 at line 1 column 12"},
      {R"({"count":1,"name":5,"name":"a"})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"item":{"id":"x"},"name":5,"count":1})", "invalid type: string \"x\", expected i64 at line 1 column 17"},
      {R"({"name":"a","name":5,"count":"x"})", "duplicate field `name` at line 1 column 18"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<Probe>(c.text), c.message) << "input: " << c.text;
}

TEST(JsonRecord, ArrayForm) {
  // Members are taken by position, and the nested item is itself an array, [id, label].
  auto full = util::json::read<Probe>(R"(["n", 3, "RED", ["a", "b"], [7, "x"]])");
  ASSERT_TRUE(full) << full.error().message_text;
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->count, 3);
  EXPECT_EQ(full->color, Color::Red);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(full->item);
  EXPECT_EQ(full->item->id, 7);
  EXPECT_EQ(full->item->label, "x");

  // Ends early where only optional and defaulted members remain.
  auto short_form = util::json::read<Probe>(R"(["n", 3])");
  ASSERT_TRUE(short_form) << short_form.error().message_text;
  EXPECT_FALSE(short_form->color);
  EXPECT_TRUE(short_form->tags.empty());
  EXPECT_FALSE(short_form->item);

  const std::vector<Case> cases = {
      {R"(["n"])", "invalid length 1, expected struct Probe with 5 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Probe with 5 elements at line 1 column 2"},
      {R"(["n",3,null,[],null,true])", "trailing characters at line 1 column 21"},
      {R"(["n","3"])", "invalid type: string \"3\", expected i32 at line 1 column 8"},
      {R"(["n",3,null,null])", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"(["n",3,null,[],[]])", "invalid length 0, expected struct Item with 2 elements at line 1 column 17"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<Probe>(c.text), c.message) << "input: " << c.text;
}

TEST(JsonRecord, ArrayFormWithOptionalMembersInPlace) {
  // null holds the place of first so that "b" lands in second.
  auto pair = util::json::read<Pair>(R"([null, "b"])");
  ASSERT_TRUE(pair) << pair.error().message_text;
  EXPECT_FALSE(pair->first);
  EXPECT_EQ(pair->second, "b");
  // Pair's object form is unaffected by default_tail: both members may be missing.
  EXPECT_TRUE(util::json::read<Pair>("{}"));
  EXPECT_EQ(json_failure<Pair>(R"(["a"])"), "invalid length 1, expected struct Pair with 2 elements at line 1 column 5");
  EXPECT_EQ(json_failure<Pair>(R"(["a","b","c"])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(json_failure<Wrapper>("[]"), "invalid length 0, expected struct Wrapper with 1 element at line 1 column 2");
}

TEST(JsonRecord, TrailingCharacters) {
  // Whitespace after the value, including \r\n\t, is allowed.
  EXPECT_TRUE(util::json::read<Item>("{\"id\":1} \r\n\t"));
  const std::vector<Case> cases = {
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {R"({"id":1}{"id":2})", "trailing characters at line 1 column 9"},
      {"{\"id\":1}\n  ]", "trailing characters at line 2 column 3"},
      // The value is read before what follows it is looked at.
      {R"({"id":"x"} x)", "invalid type: string \"x\", expected i64 at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<Item>(c.text), c.message) << "input: " << c.text;
}

TEST(JsonRecord, MapsAndNestedSequences) {
  using Headers = std::unordered_map<std::string, std::string>;
  // A map keeps the last value of a repeated key.
  auto headers = util::json::read<Headers>(R"({"a":"1","b":"2","a":"3"})");
  ASSERT_TRUE(headers) << headers.error().message_text;
  EXPECT_EQ(*headers, (Headers{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(json_failure<Headers>(R"({"a":5})"), "invalid type: integer `5`, expected a string at line 1 column 6");
  // A container fault is placed before the value, and nothing has been read before it here, so the
  // column is 0.
  EXPECT_EQ(json_failure<Headers>("[]"), "invalid type: sequence, expected a map at line 1 column 0");

  using Rows = std::vector<std::vector<std::string>>;
  auto rows = util::json::read<Rows>(R"([["a","b"],[]])");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"a", "b"}, {}}));
  EXPECT_EQ(json_failure<Rows>(R"([["a",null]])"), "invalid type: null, expected a string at line 1 column 10");
  EXPECT_EQ(json_failure<bool>("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

TEST(JsonRecord, ReadsFromAParsedValue) {
  auto value = util::json::parse(R"({"id": 3})");
  ASSERT_TRUE(value);
  // The Value keeps its positions from the parse, so the missing field is reported at column 9,
  // its closing brace.
  auto item = util::json::read_value<Item>(*value);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, 3);
  auto wrong = util::json::read_value<Wrapper>(*value);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "missing field `item` at line 1 column 9");
}

// ---------------------------------------------------------------- memory

// `count` copies of `item` separated by commas.
std::string repeated(std::string_view item, std::size_t count) {
  // Reserves each copy plus one comma, a byte more than the text needs.
  std::string out;
  out.reserve((item.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out;
}

TEST(JsonMemory, MembersNoRecordReadsAreCheckedButNotBuilt) {
  // 8 MiB of small values where no record looks: read with no memory at all.
  const std::string zeros = repeated("0", 4 << 20);
  const std::string text = R"({"extra": [)" + zeros + R"(], "name": "a", "count": 1, "item": {"id": 2, "more": )" +
                           R"({"deep": [[["x\"y", {}]]], "deep": null}}})";
  auto probe = util::json::read<Probe>(text, 0);
  ASSERT_TRUE(probe) << probe.error().message_text;
  EXPECT_EQ(probe->count, 1);
  ASSERT_TRUE(probe->item);
  EXPECT_EQ(probe->item->id, 2);

  // They are still checked: a fault anywhere in them fails with its place.
  const std::vector<Case> cases = {
      {R"({"extra": [1,,2], "name": "a", "count": 1})", "expected value at line 1 column 14"},
      {R"({"extra": {"a": tru}, "name": "a", "count": 1})", "expected value at line 1 column 20"},
      {"{\"extra\": \"a\x01\", \"name\": \"a\", \"count\": 1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"extra\": [" + zeros + ",], \"name\": \"a\", \"count\": 1}",
       "trailing comma at line 1 column " + std::to_string(13 + zeros.size())},
      // A syntax fault comes before every fault of shape, wherever it is.
      {R"({"name": 5, "count": 1, "extra": [1 2]})", "expected `,` or `]` at line 1 column 37"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<Probe>(c.text), c.message) << "input: " << c.text.substr(0, 80);
}

TEST(JsonMemory, SkippingKeepsPlacesKeysAndDuplicates) {
  const std::vector<Case> cases = {
      // Lines counted through skipped members, strings with quotes and brackets included.
      {"{\"extra\": [\n  \"a\\\"]\\\\\",\n  {\"k\": [1,\n 2]}\n],\n\"name\": \"a\", \"count\": \"x\"}",
       "invalid type: string \"x\", expected i32 at line 6 column 25"},
      {"[\"n\",\n 1, null, [], {\"id\": 1,\n \"x\": [\"}\"]\n, \"label\": 7}]",
       "invalid type: integer `7`, expected a string at line 4 column 12"},
      // Keys are compared decoded; a listed key given twice fails, however it is written.
      {R"({"n\u0061me": "a", "name": "b", "count": 1})", "duplicate field `name` at line 1 column 25"},
      {R"({"name": "a", "count": 1, "extra": 1, "extra": 2, "count": 2})", "duplicate field `count` at line 1 column 57"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<Probe>(c.text), c.message) << "input: " << c.text;
  auto escaped = util::json::read<Probe>(R"({"n\u0061me": "a\u0062", "co\/unt": 1, "count": 2})");
  ASSERT_TRUE(escaped) << escaped.error().message_text;
  EXPECT_EQ(escaped->name, "ab");
  EXPECT_EQ(escaped->count, 2);
}

TEST(JsonMemory, ReadingPastItsBoundIsResourceExhausted) {
  // Two texts of 8 MiB: records of 9 bytes fit the default bound (four times
  // the text and 64 MiB), records of 4 bytes each take far more than 4 times
  // their text and are refused before their memory is taken.
  const std::size_t size = 8 << 20;
  // Each `{"id":1}` and its comma take 9 bytes. Each `[1]` and its comma take 4 bytes and read as
  // an Item with label left off, giving about twice as many records.
  const std::string roomy = "[" + repeated(R"({"id":1})", size / 9) + "]";
  const std::string dense = "[" + repeated("[1]", size / 4) + "]";
  auto read = util::json::read<std::vector<Item>>(roomy);
  ASSERT_TRUE(read) << read.error().message_text;
  EXPECT_EQ(read->size(), size / 9);

  auto refused = util::json::read<std::vector<Item>>(dense);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kernel_error::ErrorCode::ResourceExhausted);
  EXPECT_EQ(refused.error().message_text,
            "reading the JSON text of " + std::to_string(dense.size()) + " bytes needs more than the " +
                std::to_string(util::json::memory_bound(dense.size()) - dense.size()) +
                " bytes of memory allowed for it");

  // Long strings, decoded strings and maps count too; a refusal comes before
  // any fault of shape, as nothing read past it can be trusted.
  const std::vector<std::string> greedy = {
      R"({"name": "a string longer than the budget", "count": 1})",
      R"({"name": "\u0061", "count": 1})",
      R"({"name": "a", "count": "x", "tags": ["one", "two"]})",
  };
  for (const std::string& text : greedy) {
    // 24 is the budget in bytes for each read.
    auto result = util::json::read<Probe>(text, 24);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().code, kernel_error::ErrorCode::ResourceExhausted) << text;
  }
  using Headers = std::unordered_map<std::string, std::string>;
  // A single map pair exceeds the 24-byte budget; without a budget the same text reads.
  EXPECT_FALSE(util::json::read<Headers>(R"({"a": "1"})", 24));
  EXPECT_TRUE(util::json::read<Headers>(R"({"a": "1"})"));
  // A short plain string and an empty vector still fit a budget of 0.
  EXPECT_EQ(util::json::read<Probe>(R"({"name": "a", "count": 1, "tags": []})", 0)->count, 1);
}

TEST(JsonMemory, RefusedMemoryIsResourceExhausted) {
  auto refused = util::json::read<Greedy>("{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kernel_error::ErrorCode::ResourceExhausted);
  // The message names the size of the text being read, here the 2 bytes of "{}".
  EXPECT_EQ(refused.error().message_text, "the system refused memory for reading the JSON text of 2 bytes");
}

// ---------------------------------------------------------------- writer

TEST(JsonWriter, WritesCompactlyInCallerOrder) {
  util::json::Writer w;
  std::optional<std::string> absent;
  std::optional<std::int64_t> limit = 0;
  // member_if writes only engaged optionals, so catalog vanishes while row_limit 0 stays. member
  // with an empty optional writes null, as the INT parameter shows.
  w.begin_object()
      .member("warehouse_id", "w1")
      .member_if("catalog", absent)
      .member_if("row_limit", limit)
      .member("flag", true)
      .member("min", INT64_MIN)
      .member("max", UINT64_MAX);
  // key() followed by a value or a nested begin forms one member; commas are placed between items
  // automatically.
  w.key("session_version").begin_object().member("version_id", 7).end_object();
  w.key("parameters").begin_array();
  w.begin_object().member("type", "INT").member("value", std::optional<std::string>{}).end_object();
  w.begin_object().member("type", "STRING").member("value", std::optional<std::string>{"x"}).end_object();
  w.end_array();
  w.key("empty").begin_array().end_array();
  // value() and null() write bare array elements.
  w.key("nested").begin_array().begin_array().end_array().value(1).null().end_array();
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"warehouse_id":"w1","row_limit":0,"flag":true,"min":-9223372036854775808,)"
            R"("max":18446744073709551615,"session_version":{"version_id":7},)"
            R"("parameters":[{"type":"INT","value":null},{"type":"STRING","value":"x"}],)"
            R"("empty":[],"nested":[[],1,null]})");
  // take() leaves a fresh writer.
  w.begin_object().end_object();
  EXPECT_EQ(w.take(), "{}");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
  util::json::Writer w;
  // raw ends with a NUL and then 'x'. sizeof raw - 1 drops only the terminating NUL, so the
  // embedded one is written.
  constexpr char raw[] = "q\"b\\s/\x01\x1f\b\f\n\r\t \u00e9\u20ac\U0001F600 \x7f\0x";
  w.value(std::string_view(raw, sizeof raw - 1));
  EXPECT_EQ(w.take(), std::string("\"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\n\\r\\t \u00e9\u20ac\U0001F600 \x7f\\u0000x\""));
}

TEST(JsonWriter, WrittenTextsReadBack) {
  std::string all_controls;
  // Every control character from 0 to 0x1f, then quote, backslash, slash and a two-byte character.
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  all_controls += "\"\\/\u00e9";
  util::json::Writer w;
  // The key's newline is escaped too and must decode back to the same key.
  w.begin_object().member("k\n", all_controls).end_object();
  std::string text = w.take();  // the parsed value views it
  auto value = util::json::parse(text);
  ASSERT_TRUE(value) << value.error().message_text;
  auto members = items_of(*value);
  EXPECT_EQ(members[0].key, "k\n");
  EXPECT_EQ(members[0].value.text(), all_controls);
}

}  // namespace
