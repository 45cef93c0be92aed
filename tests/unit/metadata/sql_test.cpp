/*
 * Checks the SQL texts built for metadata lookups and the pattern helpers behind them. SqlTexts
 * turns optional catalog, schema, table and column arguments into SHOW statements or
 * information_schema queries, quotes names in backticks, and passes patterns through
 * jdbc_pattern_to_hive for SHOW or like_value for LIKE. The tests pin exact strings, so any change
 * in wording or clause order shows up at once. Further tests cover the catalog-pattern predicates,
 * the escape stripper, and LikeMatcher, which compares names case-insensitively against % and _
 * and must stay fast when a pattern has many %.
 */
#include "metadata/sql.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using metadata::sql::jdbc_pattern_to_hive;
using metadata::sql::LikeMatcher;
using metadata::sql::SqlCommandBuilder;
using metadata::sql::SqlTexts;

// Shared head of the routine queries; each expected text appends the catalog-qualified routines
// table, the WHERE filters and the ORDER BY.
const std::string kRoutines =
    "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM ";

TEST(MetadataSql, ShowStatementsWithAndWithoutFilters) {
  const SqlTexts texts;
  struct Case {
    std::string got;
    std::string want;
  };
  // A nullopt argument drops its clause, but an empty string keeps it, as SCHEMA LIKE ''. SHOW
  // patterns are rewritten to the server's form ("sales%" becomes 'sales*', "a_b" becomes 'a.b').
  // The routine queries keep SQL LIKE syntax instead: the schema pattern O'Brien\_% comes out as
  // 'O''Brien\\_%', with the quote doubled, the backslash doubled and % left as is. With no
  // catalog, routines are read from system.information_schema.
  const Case cases[] = {
      {texts.show_schemas(std::nullopt, std::nullopt), "SHOW SCHEMAS IN ALL CATALOGS"},
      {texts.show_tables(std::nullopt, std::nullopt, std::nullopt), "SHOW TABLES IN ALL CATALOGS"},
      {texts.show_columns(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "SHOW COLUMNS IN ALL CATALOGS"},
      {texts.show_schemas("main", "sales%"), "SHOW SCHEMAS IN `main` LIKE 'sales*'"},
      {texts.show_tables("main", "a_b", "%"), "SHOW TABLES IN CATALOG `main` SCHEMA LIKE 'a.b' LIKE '*'"},
      {texts.show_tables(std::nullopt, "", std::nullopt), "SHOW TABLES IN ALL CATALOGS SCHEMA LIKE ''"},
      {texts.show_columns(std::nullopt, std::nullopt, std::nullopt, "id%"), "SHOW COLUMNS IN ALL CATALOGS LIKE 'id*'"},
      {texts.show_columns("c", "s", "t", "x"), "SHOW COLUMNS IN CATALOG `c` SCHEMA LIKE 's' TABLE LIKE 't' LIKE 'x'"},
      {texts.show_primary_keys("c", "s", "t"), "SHOW KEYS IN CATALOG `c` IN SCHEMA `s` IN TABLE `t`"},
      {texts.show_foreign_keys("c", "s", "t"), "SHOW FOREIGN KEYS IN CATALOG `c` IN SCHEMA `s` IN TABLE `t`"},
      {texts.get_functions(std::nullopt, std::nullopt, std::nullopt),
       kRoutines +
           "system.information_schema.routines WHERE routine_type = 'FUNCTION' ORDER BY routine_catalog, "
           "routine_schema, routine_name"},
      {texts.get_procedures("main", "O'Brien\\_%", std::nullopt),
       kRoutines +
           "`main`.information_schema.routines WHERE routine_type = 'PROCEDURE' AND routine_schema LIKE "
           "'O''Brien\\\\_%' ORDER BY routine_catalog, routine_schema, routine_name"},
      {texts.get_procedure_columns("c", "s", "p", "x"),
       "SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, p.parameter_mode, "
       "p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, p.character_octet_length, "
       "p.ordinal_position, p.comment FROM `c`.information_schema.parameters p JOIN `c`.information_schema.routines "
       "r ON p.specific_catalog = r.specific_catalog AND p.specific_schema = r.specific_schema AND p.specific_name "
       "= r.specific_name WHERE r.routine_type = 'PROCEDURE' AND p.specific_schema LIKE 's' AND p.specific_name "
       "LIKE 'p' AND p.parameter_name LIKE 'x' ORDER BY p.specific_catalog, p.specific_schema, p.specific_name, "
       "p.ordinal_position"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MetadataSql, NamesAreQuotedIdentifiersInEveryText) {
  const SqlTexts texts;
  const std::string name = "a`b";  // only reachable through the table listing's catalog pattern
  EXPECT_EQ(texts.show_schemas(name, std::nullopt), "SHOW SCHEMAS IN `a``b`");
  EXPECT_EQ(texts.show_tables(name, std::nullopt, std::nullopt), "SHOW TABLES IN CATALOG `a``b`");
  EXPECT_EQ(texts.show_columns(name, std::nullopt, std::nullopt, std::nullopt), "SHOW COLUMNS IN CATALOG `a``b`");
  // A table name of a single backtick gives four backticks: the outer pair plus the doubled inner
  // one.
  EXPECT_EQ(texts.show_primary_keys(name, name, "`"), "SHOW KEYS IN CATALOG `a``b` IN SCHEMA `a``b` IN TABLE ````");
  EXPECT_NE(texts.get_functions(name, std::nullopt, std::nullopt).find("FROM `a``b`.information_schema"),
            std::string::npos);
  // Even an empty name gets its pair of backticks, so the statement never has an empty slot.
  EXPECT_EQ(metadata::sql::quote_identifier(""), "``");
}

TEST(MetadataSql, JdbcPatternToHive) {
  // Quotes are doubled and an escaped % or _ loses its backslash and becomes literal ("a\_b" gives
  // a_b). An escaped backslash comes out as two backslashes, and so does a lone trailing one
  // ("ab\" gives ab\\). Unescaped % and _ become * and ., while an input * or . passes through
  // unchanged, so "%_*." gives "*.*.". A backslash before a quote is dropped, leaving only the
  // doubled quote.
  const std::pair<std::string, std::string> cases[] = {
      {"it's", "it''s"},     {"a\\_b", "a_b"},   {"\\'", "''"},   {"\\\\", "\\\\"}, {"ab\\", "ab\\\\"},
      {"", ""},              {"%_*.", "*.*."},  {"\\%", "%"},    {"é_ß%", "é.ß*"}, {"''", "''''"},
      {"\\\\'", "\\\\''"}, {"\\", "\\\\"},   {"a\\\\\\", "a\\\\\\\\"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(jdbc_pattern_to_hive(pattern), want) << pattern;
}

// Whatever the caller passes, the converted pattern and the LIKE value cannot
// close their quotes: outside escapes, quotes come in pairs and a backslash
// never stands alone.
TEST(MetadataSql, QuotedValuesCannotBeEnded) {
  const std::string hostile[] = {"'", "\\'", "\\", "'; DROP TABLE t; --", "x\\' OR 1=1 --", "\\\\'", "'''",
                                 "a'\\", "`", "%'%"};
  auto stays_inside = [](const std::string& body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\') {
        if (i + 1 == body.size()) return false;
        ++i;
      } else if (body[i] == '\'') {
        if (i + 1 == body.size() || body[i + 1] != '\'') return false;
        ++i;
      }
    }
    return true;
  };
  for (const auto& text : hostile) {
    EXPECT_TRUE(stays_inside(jdbc_pattern_to_hive(text))) << text;
    std::string value = metadata::sql::like_value(text);
    // like_value wraps its result in quotes, so at least two characters come back and the check
    // runs on what lies between them.
    ASSERT_GE(value.size(), 2u);
    EXPECT_TRUE(stays_inside(value.substr(1, value.size() - 2))) << text;
  }
}

TEST(MetadataSql, CatalogPatternTests) {
  using metadata::sql::pattern_has_wildcards;
  using metadata::sql::pattern_matches_all;
  using metadata::sql::strip_jdbc_escapes;
  // pattern_matches_all is true only for a non-empty run of %; an empty pattern matches nothing
  // here.
  EXPECT_FALSE(pattern_matches_all(""));
  EXPECT_TRUE(pattern_matches_all("%"));
  EXPECT_TRUE(pattern_matches_all("%%"));
  EXPECT_FALSE(pattern_matches_all("%a"));
  EXPECT_TRUE(pattern_has_wildcards("a_b"));
  // Only unescaped % and _ count as wildcards: * is plain text, \% is escaped, and in "\\%" the
  // first backslash escapes the second, which leaves the % live.
  EXPECT_FALSE(pattern_has_wildcards("a*b"));
  EXPECT_FALSE(pattern_has_wildcards("a\\%b"));
  EXPECT_TRUE(pattern_has_wildcards("\\\\%"));
  EXPECT_EQ(strip_jdbc_escapes("my\\_cat"), "my_cat");
  EXPECT_EQ(strip_jdbc_escapes("\\\\"), "\\");
  // A backslash drops before the character it escapes; a trailing one with nothing after it is
  // kept.
  EXPECT_EQ(strip_jdbc_escapes("a\\"), "a\\");
}

TEST(MetadataSql, LikeMatcher) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // An empty pattern matches only the empty name, and * matches only itself. A backslash escapes
  // the next character, and one left at the end is matched literally. _ covers one whole
  // character, even a multi-byte one such as é. The last case cannot match because the name has no
  // b.
  const Case cases[] = {
      {"Main%", "MAIN_prod", true}, {"Main%", "main", true},   {"m_in", "Main", true},   {"m_in", "mn", false},
      {"*", "*", true},             {"*", "x", false},         {"%", "", true},          {"%", "anything", true},
      {"", "", true},               {"", "a", false},          {"a\\_b", "a_b", true},   {"a\\_b", "axb", false},
      {"a\\", "a\\", true},         {"a\\", "a", false},       {"%b%", "abc", true},     {"%b", "abc", false},
      {"ÄB%", "äbc", true},         {"_", "é", true},
      {"a%a%a%b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LikeMatcher(c.pattern).matches(c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

// A pattern of many '%' against a long name that almost matches stays fast:
// the matcher never tries every split.
TEST(MetadataSql, LikeMatcherIsNotExponential) {
  // Builds 60 "%a" pairs followed by "%b", set against 250 a's. Trying every way to split the name
  // among the % would take far too long before failing on the missing b.
  std::string pattern;
  for (int i = 0; i < 60; ++i) pattern += "%a";
  pattern += "%b";
  std::string name(250, 'a');
  EXPECT_FALSE(LikeMatcher(pattern).matches(name));
}

}  // namespace
