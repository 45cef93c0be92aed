#pragma once
// The SQL texts of the catalog queries, and the pattern helpers around them.
// Every name placed in a text is a quoted identifier (backticks, inner
// backticks doubled) and every pattern a single-quoted literal in which
// quotes and backslashes are escaped, so no argument can end the text or
// add a clause. Nothing here fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transport/metadata_sql.hpp"

namespace metadata::sql {

// Backtick, the name with every backtick doubled, backtick.
std::string quote_identifier(std::string_view name);

// The ODBC/JDBC pattern as a single-quoted LIKE value: backslashes doubled,
// then quotes doubled; '%' and '_' stay.
std::string like_value(std::string_view pattern);

// The quoted catalog, or "system" when absent.
std::string resolve_catalog_prefix(std::optional<std::string_view> catalog);

// An ODBC/JDBC LIKE pattern ('%', '_', backslash escapes) in the SHOW
// pattern syntax ('*' any run, '.' one character), safe inside quotes. A
// backslash at the end escapes nothing and stands for itself, as it does for
// LikeMatcher, which filters the answer with the caller's pattern.
std::string jdbc_pattern_to_hive(std::string_view pattern);

// The pattern without its escapes: backslash + c gives c; a backslash at
// the end stays.
std::string strip_jdbc_escapes(std::string_view pattern);

// Non-empty and made only of '%'.
bool pattern_matches_all(std::string_view pattern);

// Holds an unescaped '%' or '_'.
bool pattern_has_wildcards(std::string_view pattern);

// Patterns are stored already converted by jdbc_pattern_to_hive.
class SqlCommandBuilder {
 public:
  SqlCommandBuilder() = default;

  SqlCommandBuilder with_catalog(std::optional<std::string_view> catalog) &&;

  std::optional<std::string> catalog;
  std::optional<std::string> schema_pattern;
  std::optional<std::string> table_pattern;
  std::optional<std::string> column_pattern;

  std::string build_show_schemas() const;
  std::string build_show_tables() const;
  // Reads the catalog argument, not the field.
  std::string build_show_columns(std::optional<std::string_view> catalog_arg) const;

  static std::string build_show_primary_keys(std::string_view catalog, std::string_view schema,
                                             std::string_view table);
  static std::string build_show_foreign_keys(std::string_view catalog, std::string_view schema,
                                             std::string_view table);
  // The patterns are the caller's own (not converted).
  static std::string build_get_functions(std::optional<std::string_view> catalog,
                                         std::optional<std::string_view> schema_pattern,
                                         std::optional<std::string_view> function_pattern);
  static std::string build_get_procedures(std::optional<std::string_view> catalog,
                                          std::optional<std::string_view> schema_pattern,
                                          std::optional<std::string_view> procedure_pattern);
  static std::string build_get_procedure_columns(std::optional<std::string_view> catalog,
                                                 std::optional<std::string_view> schema_pattern,
                                                 std::optional<std::string_view> procedure_pattern,
                                                 std::optional<std::string_view> column_pattern);
};

// Client-side LIKE: whole-name match ignoring case; '%' any run, '_' one
// character, backslash escapes. Works on Unicode characters.
class LikeMatcher {
 public:
  explicit LikeMatcher(std::string_view pattern);
  bool matches(std::string_view name) const;

  // One pattern element: any run, one character, or a literal character.
  struct Token {
    enum Kind { Any, One, Literal } kind;
    char32_t c = 0;
  };

 private:
  std::vector<Token> pattern_;
};

// The texts the transport sends, patterns converted where the SHOW syntax needs it.
class SqlTexts final : public client::transport::MetadataSql {
 public:
  std::string show_schemas(std::optional<std::string_view> catalog,
                           std::optional<std::string_view> schema_pattern) const override;
  std::string show_tables(std::optional<std::string_view> catalog, std::optional<std::string_view> schema_pattern,
                          std::optional<std::string_view> table_pattern) const override;
  std::string show_columns(std::optional<std::string_view> catalog, std::optional<std::string_view> schema_pattern,
                           std::optional<std::string_view> table_pattern,
                           std::optional<std::string_view> column_pattern) const override;
  std::string get_functions(std::optional<std::string_view> catalog, std::optional<std::string_view> schema_pattern,
                            std::optional<std::string_view> function_pattern) const override;
  std::string get_procedures(std::optional<std::string_view> catalog, std::optional<std::string_view> schema_pattern,
                             std::optional<std::string_view> procedure_pattern) const override;
  std::string get_procedure_columns(std::optional<std::string_view> catalog,
                                    std::optional<std::string_view> schema_pattern,
                                    std::optional<std::string_view> procedure_pattern,
                                    std::optional<std::string_view> column_pattern) const override;
  std::string show_primary_keys(std::string_view catalog, std::string_view schema,
                                std::string_view table) const override;
  std::string show_foreign_keys(std::string_view catalog, std::string_view schema,
                                std::string_view table) const override;
};

}  // namespace metadata::sql
