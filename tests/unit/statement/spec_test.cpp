// Statement specification: binding, query tags, and the checks and request
// built before an execution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statement/dispatch.hpp"
#include "statement/spec.hpp"

namespace {

using kernel_error::ErrorCode;
using statement::spec::QueryTagList;
using statement::spec::StatementSpec;
using statement::spec::TypedValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shorthand for an Int64 TypedValue, used as both input and expected element.
TypedValue i64(std::int64_t v) { return TypedValue{TypedValue::Int64{v}}; }
// The default TypedValue, which is what unbound positions hold.
TypedValue null() { return TypedValue{}; }

// Ordinals are 1-based, and a refused ordinal 0 leaves the list untouched.
TEST(StatementSpecBinding, PositionalFillsGapsWithNullAndReplaces) {
  StatementSpec spec;
  auto refused = spec.param(0, i64(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_EQ(refused.error().message_text, "positional parameter ordinal must be >= 1 (1-based)");
  EXPECT_THAT(spec.positional_params, IsEmpty());

  ASSERT_TRUE(spec.param(3, i64(3)));
  // Binding ordinal 3 into an empty list pads positions 1 and 2 with null.
  EXPECT_THAT(spec.positional_params, ElementsAre(null(), null(), i64(3)));
  ASSERT_TRUE(spec.param(1, i64(1)));
  ASSERT_TRUE(spec.param(1, i64(11)));
  // Rebinding ordinal 1 replaces its value without shifting the others.
  EXPECT_THAT(spec.positional_params, ElementsAre(i64(11), null(), i64(3)));
}

// Named binding refuses an empty name; a repeated name replaces the earlier value.
TEST(StatementSpecBinding, NamedReplacesAndRefusesAnEmptyName) {
  StatementSpec spec;
  auto refused = spec.param_named("", i64(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message_text, "named parameter name must not be empty");
  EXPECT_THAT(spec.named_params, IsEmpty());
  ASSERT_TRUE(spec.param_named("a", i64(1)));
  ASSERT_TRUE(spec.param_named("a", i64(2)));
  ASSERT_TRUE(spec.param_named("A", i64(3)));
  // Names are case-sensitive, so "a" and "A" are two entries.
  EXPECT_EQ(spec.named_params.size(), 2u);
  EXPECT_EQ(spec.named_params.at("a"), i64(2));
}

// Setting the SQL text drops positional, named and raw bindings but keeps row_limit and
// statement_conf.
TEST(StatementSpecBinding, SqlClearsEveryBindingButKeepsRowLimitAndTags) {
  StatementSpec spec;
  spec.row_limit = 7;
  // Tags are stored as serialised text in statement_conf["query_tags"], which is checked below.
  ASSERT_TRUE(spec.query_tags({{"team", "x"}}));
  ASSERT_TRUE(spec.param(1, i64(1)));
  ASSERT_TRUE(spec.param_named("n", i64(1)));
  // param_raw returns the spec rather than a Result, so it cannot refuse and is chainable.
  spec.param_raw(std::nullopt, "INT", "1");
  spec.sql("SELECT 1");
  EXPECT_EQ(spec.sql_text, "SELECT 1");
  EXPECT_THAT(spec.positional_params, IsEmpty());
  EXPECT_THAT(spec.named_params, IsEmpty());
  EXPECT_THAT(spec.raw_params, IsEmpty());
  EXPECT_EQ(spec.row_limit, 7);
  EXPECT_EQ(spec.statement_conf.at("query_tags"), "team:x");
}

// An empty tag map succeeds and changes nothing, even when the text is already set. A non-empty
// map is refused while statement_conf already holds query_tags, and the existing text is kept.
TEST(QueryTagText, StoringRefusesASecondTextAndIgnoresAnEmptyMap) {
  StatementSpec spec;
  spec.statement_conf["query_tags"] = "kept";
  EXPECT_TRUE(spec.query_tags({}));
  auto refused = spec.query_tags({{"k", std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(refused.error().message_text,
            "cannot supply both `queryTags` and `statementConf[\"query_tags\"]` \u2014 pick one");
  EXPECT_EQ(spec.statement_conf.at("query_tags"), "kept");
}

// Entries are written as key:value, or as the bare key when the value is absent, joined by commas.
// A backslash, comma or colon in a key or value is escaped with a backslash.
TEST(QueryTagText, SerialisesEachEntryWithEscapes) {
  struct Case {
    statement::spec::QueryTagMap tags;
    std::string text;
  };
  const Case cases[] = {
      {{{"team", "a,b"}}, R"(team:a\,b)"},
      {{{"flag", std::nullopt}}, "flag"},
      {{{R"(x\y)", "1:2"}}, R"(x\\y:1\:2)"},
      {{{"k", ""}}, "k:"},
      // Keys are escaped like values, so that they read back whole.
      {{{"a:b", std::nullopt}}, R"(a\:b)"},
      {{{"a,b", "c"}}, R"(a\,b:c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement::spec::serialize_query_tags(c.tags), c.text) << c.text;

  // The map's iteration order is not fixed, so either order of the two entries is accepted.
  const auto two = statement::spec::serialize_query_tags({{"a", "1"}, {"b", std::nullopt}});
  EXPECT_TRUE(two == "a:1,b" || two == "b,a:1") << two;
}

// Parsing drops empty pieces between commas and splits each piece at its first unescaped colon, so
// "k:v:w" has value "v:w". It keeps spaces and duplicates in order. "k:" gives an empty value,
// while "k" gives none. A lone trailing backslash is dropped.
TEST(QueryTagText, ReadsTextsOfAnyShape) {
  using Pairs = QueryTagList;
  struct Case {
    std::string text;
    Pairs tags;
  };
  const Case cases[] = {
      {"", {}},
      {"a,,b,", {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"a: b", {{"a", " b"}}},
      {"a,a", {{"a", std::nullopt}, {"a", std::nullopt}}},
      {"k:", {{"k", ""}}},
      {"k", {{"k", std::nullopt}}},
      {"k:v:w", {{"k", "v:w"}}},
      {R"(a\,b:c)", {{"a,b", "c"}}},
      {R"(a\:b:c\,d)", {{"a:b", "c,d"}}},
      {"abc\\", {{"abc", std::nullopt}}},
      {R"(x\\y:1\:2)", {{R"(x\y)", "1:2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(statement::spec::deserialize_query_tags(c.text), c.tags) << c.text;
}

// Every sample key and value, including the separators and the escape character itself, must
// survive serialising and parsing back unchanged.
TEST(QueryTagText, EveryKeyAndValueRoundTrips) {
  const char* samples[] = {"plain", "a,b", "a:b", R"(a\b)", ",:\\", "", " sp "};
  for (const char* key : samples) {
    if (std::string_view(key).empty()) continue;  // an empty key is dropped as an empty piece
    for (const char* value : samples) {
      const auto text = statement::spec::serialize_query_tags({{key, value}});
      EXPECT_EQ(statement::spec::deserialize_query_tags(text), (QueryTagList{{key, value}})) << text;
    }
    const auto bare = statement::spec::serialize_query_tags({{key, std::nullopt}});
    EXPECT_EQ(statement::spec::deserialize_query_tags(bare), (QueryTagList{{key, std::nullopt}})) << bare;
  }
}

// prepare_for_dispatch checks in this order: SQL set, positional versus named, raw versus typed,
// raw positional versus raw named, then value encoding. Only the first failure is reported.
TEST(StatementDispatch, ChecksComeInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(StatementSpec&)> set_up;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no sql, conflicting params",
       [](StatementSpec& s) {
         (void)s.param(1, i64(1));
         (void)s.param_named("a", i64(1));
       },
       "StatementSpec.sql must be set before execute()"},
      {"positional and named",
       [](StatementSpec& s) {
         s.sql("x");
         (void)s.param(1, i64(1));
         (void)s.param_named("a", i64(1));
         // This raw binding also conflicts, but the positional-versus-named check comes first and
         // wins.
         s.param_raw(std::nullopt, "INT", "1");
       },
       "positional and named parameters are mutually exclusive; pass only one"},
      {"raw and typed",
       [](StatementSpec& s) {
         s.sql("x");
         (void)s.param_named("a", i64(1));
         s.param_raw(std::nullopt, "INT", "1");
       },
       "raw parameters cannot be mixed with positional/named TypedValue params"},
      {"named and unnamed raw",
       [](StatementSpec& s) {
         s.sql("x");
         s.param_raw(std::nullopt, "INT", "1");
         s.param_raw("n", "INT", "1");
       },
       "positional and named raw parameters are mutually exclusive; pass only one"},
      {"binary value",
       [](StatementSpec& s) {
         // Ordinal 1 stays null, so the failure comes from encoding the Binary value at ordinal 2.
         s.sql("x");
         (void)s.param(2, TypedValue{TypedValue::Binary{{1, 2}}});
       },
       "TypedValue::Binary cannot currently be bound"},
  };
  for (const auto& c : cases) {
    StatementSpec spec;
    c.set_up(spec);
    auto built = statement::mutable_::prepare_for_dispatch(spec, std::nullopt);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().code, ErrorCode::InvalidArgument) << c.name;
    EXPECT_FALSE(built.error().retryable) << c.name;
    // The Binary message is long, so only its start is compared.
    EXPECT_THAT(built.error().message_text, ::testing::StartsWith(c.message)) << c.name;
  }
}

// Request timeouts of 20s or more give no wait. From 10s up to 20s, the wait is half the request
// timeout rounded down to whole seconds: 12s gives "6s", 11999ms gives "5s", and 20s minus 1ns
// gives "9s". Below 10s, including 0s, the wait is "0s".
TEST(StatementDispatch, SyncWaitTimeoutLeavesHalfTheRequestTimeoutForTheAnswer) {
  using namespace std::chrono_literals;
  const std::vector<std::pair<std::chrono::nanoseconds, std::optional<std::string>>> cases = {
      {120s, std::nullopt}, {20s, std::nullopt}, {20s - 1ns, "9s"}, {12s, "6s"}, {11999ms, "5s"},
      {10s, "5s"},          {10s - 1ns, "0s"},   {6s, "0s"},        {1ms, "0s"},   {0s, "0s"},
  };
  for (const auto& [request_timeout, wait] : cases)
    EXPECT_EQ(statement::mutable_::sync_wait_timeout(request_timeout), wait) << request_timeout.count();
}

// Positional entries carry 1-based ordinals and no name. The unbound gap at ordinal 1 is sent as
// STRING with no value, and row_limit is copied. Other statement_conf keys are not sent, and with
// no wait given, neither wait field is set.
TEST(StatementDispatch, BuildsOrdinalsNamesRawEntriesAndTags) {
  using types::sea::StatementParameter;
  {
    StatementSpec spec;
    spec.sql("SELECT ?, ?");
    spec.row_limit = 5;
    ASSERT_TRUE(spec.param(2, i64(9)));
    spec.statement_conf["other"] = "never sent";
    auto built = statement::mutable_::prepare_for_dispatch(spec, std::nullopt);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->sql, "SELECT ?, ?");
    EXPECT_EQ(built->params.row_limit, 5);
    ASSERT_EQ(built->params.parameters.size(), 2u);
    const auto& p1 = built->params.parameters[0];
    EXPECT_EQ(p1.ordinal, 1);
    EXPECT_EQ(p1.name, std::nullopt);
    EXPECT_EQ(p1.type, "STRING");
    EXPECT_EQ(p1.value, std::nullopt);
    EXPECT_EQ(built->params.parameters[1].ordinal, 2);
    EXPECT_EQ(built->params.parameters[1].value, "9");
    EXPECT_THAT(built->params.query_tags, IsEmpty());
    EXPECT_EQ(built->params.wait_timeout, std::nullopt);
    EXPECT_EQ(built->params.on_wait_timeout, std::nullopt);
    EXPECT_EQ(built->params.catalog, std::nullopt);
    EXPECT_EQ(built->params.statement_id_slot, nullptr);
  }
  {
    StatementSpec spec;
    spec.sql("x");
    ASSERT_TRUE(spec.param_named("n", i64(1)));
    // The stored tag text is parsed with escapes undone into ordered key/value entries.
    spec.statement_conf["query_tags"] = R"(a\:b:1,c)";
    // Giving a wait of "0s" also sets on_wait_timeout to CONTINUE.
    auto built = statement::mutable_::prepare_for_dispatch(spec, "0s");
    ASSERT_TRUE(built);
    ASSERT_EQ(built->params.parameters.size(), 1u);
    EXPECT_EQ(built->params.parameters[0].name, "n");
    EXPECT_EQ(built->params.parameters[0].ordinal, std::nullopt);
    EXPECT_EQ(built->params.wait_timeout, "0s");
    EXPECT_EQ(built->params.on_wait_timeout, "CONTINUE");
    ASSERT_EQ(built->params.query_tags.size(), 2u);
    EXPECT_EQ(built->params.query_tags[0].key, "a:b");
    EXPECT_EQ(built->params.query_tags[0].value, "1");
    EXPECT_EQ(built->params.query_tags[1].key, "c");
    EXPECT_EQ(built->params.query_tags[1].value, std::nullopt);
  }
  {
    StatementSpec spec;
    spec.sql("x");
    for (const char* v : {"a", "b", "c"}) spec.param_raw(std::nullopt, "STRING", v);
    // Raw positional entries are renumbered 1..n by position, so the 42 set here is ignored.
    spec.raw_params[1].ordinal = 42;  // replaced by the count
    auto built = statement::mutable_::prepare_for_dispatch(spec, std::nullopt);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->params.parameters.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(built->params.parameters[i].ordinal, i + 1);
  }
  {
    StatementSpec spec;
    spec.sql("x");
    // Named raw entries keep their names and get no ordinal, and a null raw value passes through
    // as absent.
    spec.param_raw("a", "INT", "1").param_raw("b", "INT", std::nullopt);
    auto built = statement::mutable_::prepare_for_dispatch(spec, std::nullopt);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->params.parameters.size(), 2u);
    EXPECT_EQ(built->params.parameters[0].name, "a");
    EXPECT_EQ(built->params.parameters[0].ordinal, std::nullopt);
    EXPECT_EQ(built->params.parameters[1].value, std::nullopt);
  }
}

}  // namespace
