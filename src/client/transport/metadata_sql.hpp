/*
 * Declares the builder the transport asks for each catalog query's SQL text; each method returns
 * an owned string, so the text outlives the borrowed views it was built from.
 */
#pragma once
// The SQL texts of the catalog queries. The transport runs them; the catalog
// metadata layer above supplies them (session open installs its builder).
// Texts are borrowed for the call; patterns are the caller's ODBC/JDBC ones.
#include <optional>
#include <string>
#include <string_view>

namespace client::transport {

class MetadataSql {
 public:
  // Virtual, so a builder held through a MetadataSql pointer destroys its concrete type.
  virtual ~MetadataSql() = default;

  // An optional argument may be nullopt, which is a different case from an empty view; what each
  // case means is left to the implementation.
  virtual std::string show_schemas(std::optional<std::string_view> catalog,
                                   std::optional<std::string_view> schema_pattern) const = 0;
  virtual std::string show_tables(std::optional<std::string_view> catalog,
                                  std::optional<std::string_view> schema_pattern,
                                  std::optional<std::string_view> table_pattern) const = 0;
  virtual std::string show_columns(std::optional<std::string_view> catalog,
                                   std::optional<std::string_view> schema_pattern,
                                   std::optional<std::string_view> table_pattern,
                                   std::optional<std::string_view> column_pattern) const = 0;
  virtual std::string get_functions(std::optional<std::string_view> catalog,
                                    std::optional<std::string_view> schema_pattern,
                                    std::optional<std::string_view> function_pattern) const = 0;
  virtual std::string get_procedures(std::optional<std::string_view> catalog,
                                     std::optional<std::string_view> schema_pattern,
                                     std::optional<std::string_view> procedure_pattern) const = 0;
  // Takes a column pattern on top of the procedure one, as show_columns does for tables.
  virtual std::string get_procedure_columns(std::optional<std::string_view> catalog,
                                            std::optional<std::string_view> schema_pattern,
                                            std::optional<std::string_view> procedure_pattern,
                                            std::optional<std::string_view> column_pattern) const = 0;
  // Unlike the calls above, all three names are required, and they are names rather than patterns.
  virtual std::string show_primary_keys(std::string_view catalog, std::string_view schema,
                                        std::string_view table) const = 0;
  // Takes the same three required names as show_primary_keys.
  virtual std::string show_foreign_keys(std::string_view catalog, std::string_view schema,
                                        std::string_view table) const = 0;
};

}  // namespace client::transport
