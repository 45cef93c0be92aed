/*
 * Builds the SQL text of the catalog queries and matches names against JDBC-style patterns
 * locally. SqlTexts is the entry point. Its SHOW commands go through SqlCommandBuilder, with each
 * pattern first rewritten by jdbc_pattern_to_hive into the server's '*' and '.' form. Its
 * information_schema queries instead put the patterns unchanged into LIKE, quoted by like_value.
 * Identifiers are backtick-quoted by quote_identifier. LikeMatcher turns a pattern into tokens
 * once, then matches each name case-insensitively by code point.
 */
#include "metadata/sql.hpp"

#include <locale>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/catch_all.hpp"

namespace metadata::sql {

namespace {

// The characters of a text; a malformed byte stands for itself.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    auto cp = util::text::decode_utf8(text, pos);
    if (!cp) {
      out.push_back(static_cast<unsigned char>(text[at]));
      // pos is reset to one past the failing byte, whatever decode_utf8 left in it, so each
      // failure consumes exactly one byte and the loop always advances.
      pos = at + 1;
    } else {
      out.push_back(*cp);
    }
  }
  return out;
}

const std::ctype<wchar_t>* unicode_ctype() {
  // The lambda runs once; its result, including nullptr when the locale is missing, is kept and
  // never retried.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Never destroyed: a kernel thread may use it while the process exits.
      static const auto* utf8 = new std::locale("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(*utf8);
    } KERNEL_CATCH_ALL {
      return nullptr;  // no such locale: ASCII folding only
    }
  }();
  return facet;
}

std::u32string lower(std::u32string text) {
  const auto* facet = unicode_ctype();
  for (auto& cp : text) {
    // Values above 0x10FFFF are not Unicode characters and are not passed to the facet; without a
    // facet, only A to Z are folded.
    if (facet != nullptr && cp <= 0x10FFFF) {
      cp = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp)));
    } else if (cp >= U'A' && cp <= U'Z') {
      cp = cp - U'A' + U'a';
    }
  }
  return text;
}

using Token = LikeMatcher::Token;

std::vector<Token> tokens_of(const std::u32string& pattern) {
  std::vector<Token> out;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    char32_t c = pattern[p];
    if (c == U'%') {
      out.push_back({Token::Any});
    } else if (c == U'_') {
      out.push_back({Token::One});
    } else if (c == U'\\' && p + 1 < pattern.size()) {
      out.push_back({Token::Literal, pattern[++p]});
    } else {
      out.push_back({Token::Literal, c});
    }
  }
  return out;
}

// Whole-name wildcard match. Only the last '%' seen is ever retried, which
// gives the same answer as trying every split at every '%' in O(n*m).
bool wildcard_match(const std::vector<Token>& pattern, const std::u32string& name) {
  // star holds the position of the last '%' token, and star_n holds the name position that '%'
  // currently absorbs up to.
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star, star_n;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p].kind == Token::Any) {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p].kind == Token::One || pattern[p].c == name[n])) {
      ++p;
      ++n;
    } else if (star) {
      p = *star + 1;
      // After a mismatch, the last '%' takes one more character and matching resumes after it.
      // Example: "a%c" against "abc" fails with 'c' against 'b', retries with n=2, and then
      // matches.
      n = ++*star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p].kind == Token::Any) ++p;
  return p == pattern.size();
}

void append_like_filter(std::string& sql, std::string_view column, std::optional<std::string_view> pattern) {
  // The JDBC pattern goes to LIKE unchanged, since LIKE also uses '%' and '_'; like_value only
  // quotes it.
  if (pattern) sql += fmt::format(" AND {} LIKE {}", column, like_value(*pattern));
}

std::string routines_query(std::string_view routine_type, std::optional<std::string_view> catalog,
                           std::optional<std::string_view> schema_pattern,
                           std::optional<std::string_view> name_pattern) {
  // routine_type is placed between quotes as given; its two callers pass the fixed words FUNCTION
  // and PROCEDURE.
  std::string sql = fmt::format(
      "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
      "{}.information_schema.routines WHERE routine_type = '{}'",
      resolve_catalog_prefix(catalog), routine_type);
  append_like_filter(sql, "routine_schema", schema_pattern);
  append_like_filter(sql, "routine_name", name_pattern);
  sql += " ORDER BY routine_catalog, routine_schema, routine_name";
  return sql;
}

std::optional<std::string> converted(std::optional<std::string_view> pattern) {
  if (!pattern) return std::nullopt;
  // A missing pattern stays missing, so no filter clause is added for it.
  return jdbc_pattern_to_hive(*pattern);
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // A backtick is doubled: a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string like_value(std::string_view pattern) {
  std::string out = "'";
  for (char c : pattern) {
    // Backslashes and single quotes are doubled: it's becomes 'it''s'.
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

std::string resolve_catalog_prefix(std::optional<std::string_view> catalog) {
  // Without a catalog, the information_schema queries read from the system catalog.
  return catalog ? quote_identifier(*catalog) : std::string("system");
}

std::string jdbc_pattern_to_hive(std::string_view pattern) {
  // Byte-wise is enough: every special character is ASCII and UTF-8 never
  // reuses ASCII bytes inside a multi-byte character.
  std::string out;
  bool escaping = false;
  for (char c : pattern) {
    // An escaped character is kept literally; only backslash and quote need rewriting, as "\\\\"
    // and "''". Example: my\_tab% becomes my_tab*.
    if (escaping) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\'') {
        out += "''";
      } else {
        out += c;
      }
      escaping = false;
    } else if (c == '\\') {
      escaping = true;
    } else if (c == '%') {
      out += '*';
    } else if (c == '_') {
      out += '.';
    } else if (c == '\'') {
      out += "''";
    } else {
      out += c;
    }
  }
  if (escaping) out += "\\\\";  // a trailing backslash is a literal one
  return out;
}

std::string strip_jdbc_escapes(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A backslash is dropped and the following character kept, so "a\_b" becomes "a_b"; a trailing
    // backslash is kept.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

bool pattern_matches_all(std::string_view pattern) {
  // True for "%" or "%%"; false for the empty pattern.
  return !pattern.empty() && pattern.find_first_not_of('%') == std::string_view::npos;
}

bool pattern_has_wildcards(std::string_view pattern) {
  bool escaping = false;
  for (char c : pattern) {
    // An escaped '%' or '_' is literal: "a\_b" has no wildcard, while "a_b" has one.
    if (escaping) {
      escaping = false;
    } else if (c == '%' || c == '_') {
      return true;
    } else if (c == '\\') {
      escaping = true;
    }
  }
  return false;
}

SqlCommandBuilder SqlCommandBuilder::with_catalog(std::optional<std::string_view> value) && {
  // The view's text is copied into an owned string, so the builder does not depend on the caller's
  // buffer.
  catalog = value ? std::optional<std::string>(*value) : std::nullopt;
  return std::move(*this);
}

std::string SqlCommandBuilder::build_show_schemas() const {
  std::string sql = catalog ? "SHOW SCHEMAS IN " + quote_identifier(*catalog) : "SHOW SCHEMAS IN ALL CATALOGS";
  // The pattern goes between quotes as is; SqlTexts supplies it through jdbc_pattern_to_hive,
  // which has already doubled any quotes.
  if (schema_pattern) sql += fmt::format(" LIKE '{}'", *schema_pattern);
  return sql;
}

std::string SqlCommandBuilder::build_show_tables() const {
  std::string sql =
      catalog ? "SHOW TABLES IN CATALOG " + quote_identifier(*catalog) : "SHOW TABLES IN ALL CATALOGS";
  if (schema_pattern) sql += fmt::format(" SCHEMA LIKE '{}'", *schema_pattern);
  if (table_pattern) sql += fmt::format(" LIKE '{}'", *table_pattern);
  return sql;
}

std::string SqlCommandBuilder::build_show_columns(std::optional<std::string_view> catalog_arg) const {
  // The catalog comes from catalog_arg, not from the builder's catalog field.
  std::string sql = catalog_arg ? "SHOW COLUMNS IN CATALOG " + quote_identifier(*catalog_arg)
                                : "SHOW COLUMNS IN ALL CATALOGS";
  if (schema_pattern) sql += fmt::format(" SCHEMA LIKE '{}'", *schema_pattern);
  if (table_pattern) sql += fmt::format(" TABLE LIKE '{}'", *table_pattern);
  if (column_pattern) sql += fmt::format(" LIKE '{}'", *column_pattern);
  return sql;
}

std::string SqlCommandBuilder::build_show_primary_keys(std::string_view catalog, std::string_view schema,
                                                       std::string_view table) {
  return fmt::format("SHOW KEYS IN CATALOG {} IN SCHEMA {} IN TABLE {}", quote_identifier(catalog),
                     quote_identifier(schema), quote_identifier(table));
}

std::string SqlCommandBuilder::build_show_foreign_keys(std::string_view catalog, std::string_view schema,
                                                       std::string_view table) {
  return fmt::format("SHOW FOREIGN KEYS IN CATALOG {} IN SCHEMA {} IN TABLE {}", quote_identifier(catalog),
                     quote_identifier(schema), quote_identifier(table));
}

std::string SqlCommandBuilder::build_get_functions(std::optional<std::string_view> catalog,
                                                   std::optional<std::string_view> schema_pattern,
                                                   std::optional<std::string_view> function_pattern) {
  return routines_query("FUNCTION", catalog, schema_pattern, function_pattern);
}

std::string SqlCommandBuilder::build_get_procedures(std::optional<std::string_view> catalog,
                                                    std::optional<std::string_view> schema_pattern,
                                                    std::optional<std::string_view> procedure_pattern) {
  return routines_query("PROCEDURE", catalog, schema_pattern, procedure_pattern);
}

std::string SqlCommandBuilder::build_get_procedure_columns(std::optional<std::string_view> catalog,
                                                           std::optional<std::string_view> schema_pattern,
                                                           std::optional<std::string_view> procedure_pattern,
                                                           std::optional<std::string_view> column_pattern) {
  std::string prefix = resolve_catalog_prefix(catalog);
  std::string sql = fmt::format(
      "SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, p.parameter_mode, "
      "p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, p.character_octet_length, "
      "p.ordinal_position, p.comment FROM {0}.information_schema.parameters p JOIN "
      "{0}.information_schema.routines r ON p.specific_catalog = r.specific_catalog AND p.specific_schema = "
      "r.specific_schema AND p.specific_name = r.specific_name WHERE r.routine_type = 'PROCEDURE'",
      prefix);
  append_like_filter(sql, "p.specific_schema", schema_pattern);
  append_like_filter(sql, "p.specific_name", procedure_pattern);
  append_like_filter(sql, "p.parameter_name", column_pattern);
  sql += " ORDER BY p.specific_catalog, p.specific_schema, p.specific_name, p.ordinal_position";
  return sql;
}

// Pattern and name are both lowered code by code point, so LikeMatcher("Ord%") matches "ORDERS".
LikeMatcher::LikeMatcher(std::string_view pattern) : pattern_(tokens_of(lower(code_points(pattern)))) {}

bool LikeMatcher::matches(std::string_view name) const { return wildcard_match(pattern_, lower(code_points(name))); }

std::string SqlTexts::show_schemas(std::optional<std::string_view> catalog,
                                   std::optional<std::string_view> schema_pattern) const {
  SqlCommandBuilder builder = SqlCommandBuilder().with_catalog(catalog);
  builder.schema_pattern = converted(schema_pattern);
  return builder.build_show_schemas();
}

std::string SqlTexts::show_tables(std::optional<std::string_view> catalog,
                                  std::optional<std::string_view> schema_pattern,
                                  std::optional<std::string_view> table_pattern) const {
  SqlCommandBuilder builder = SqlCommandBuilder().with_catalog(catalog);
  builder.schema_pattern = converted(schema_pattern);
  builder.table_pattern = converted(table_pattern);
  return builder.build_show_tables();
}

std::string SqlTexts::show_columns(std::optional<std::string_view> catalog,
                                   std::optional<std::string_view> schema_pattern,
                                   std::optional<std::string_view> table_pattern,
                                   std::optional<std::string_view> column_pattern) const {
  SqlCommandBuilder builder;
  builder.schema_pattern = converted(schema_pattern);
  builder.table_pattern = converted(table_pattern);
  builder.column_pattern = converted(column_pattern);
  return builder.build_show_columns(catalog);
}

std::string SqlTexts::get_functions(std::optional<std::string_view> catalog,
                                    std::optional<std::string_view> schema_pattern,
                                    std::optional<std::string_view> function_pattern) const {
  // Here patterns reach LIKE in JDBC form, not rewritten by converted as the SHOW commands'
  // patterns are.
  return SqlCommandBuilder::build_get_functions(catalog, schema_pattern, function_pattern);
}

std::string SqlTexts::get_procedures(std::optional<std::string_view> catalog,
                                     std::optional<std::string_view> schema_pattern,
                                     std::optional<std::string_view> procedure_pattern) const {
  return SqlCommandBuilder::build_get_procedures(catalog, schema_pattern, procedure_pattern);
}

std::string SqlTexts::get_procedure_columns(std::optional<std::string_view> catalog,
                                            std::optional<std::string_view> schema_pattern,
                                            std::optional<std::string_view> procedure_pattern,
                                            std::optional<std::string_view> column_pattern) const {
  return SqlCommandBuilder::build_get_procedure_columns(catalog, schema_pattern, procedure_pattern, column_pattern);
}

std::string SqlTexts::show_primary_keys(std::string_view catalog, std::string_view schema,
                                        std::string_view table) const {
  return SqlCommandBuilder::build_show_primary_keys(catalog, schema, table);
}

std::string SqlTexts::show_foreign_keys(std::string_view catalog, std::string_view schema,
                                        std::string_view table) const {
  return SqlCommandBuilder::build_show_foreign_keys(catalog, schema, table);
}

}  // namespace metadata::sql
