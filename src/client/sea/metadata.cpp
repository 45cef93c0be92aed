// Catalog metadata of the SEA transport: each query is one SQL text, built by
// the installed builder and run like a statement labelled as a metadata query.
#include <fmt/format.h>

#include "client/sea/transport.hpp"
#include "logging/log.hpp"
#include "reader/result_reader.hpp"

namespace client::sea {

using transport::ExecuteResult;
using OptText = std::optional<std::string_view>;

// Installs or replaces the SQL builder that every listing needs except list_catalogs and
// list_table_types. Until one is installed, those listings fail before any request is sent.
void SeaRestTransport::set_metadata_sql(std::shared_ptr<const transport::MetadataSql> sql) {
  metadata_sql_.set(std::move(sql));
}

// Returns null both when no builder was ever set and when a null pointer was set. The pointer is
// borrowed from the shared pointer held in the slot.
const transport::MetadataSql* SeaRestTransport::metadata_sql() const {
  const auto* slot = metadata_sql_.get();
  return slot ? slot->get() : nullptr;
}

// Every metadata query runs through execute_and_read with the ExecuteMetadataQuery type. That
// makes call_execute_api add the fully-sync header, and the retry rules are those of a request
// that is not a statement post. A default PollLimit bounds the wait by the poll timeout.
Result<ExecuteResult> SeaRestTransport::run_metadata_query(std::string_view operation, std::string_view session_id,
                                                           std::string_view sql, std::stop_token stop) {
  // The full SQL text is logged at debug level together with the operation name.
  logging::debug(fmt::format("{}: {}", operation, sql));
  // The text alone says which objects are meant: no catalog, schema, limit or tags.
  const types::sea::ExecuteParams params;
  return execute_and_read(session_id, sql, params, transport::PollLimit{}, retry::RequestType::ExecuteMetadataQuery,
                          std::move(stop));
}

namespace {

// Every builder-backed listing returns this same Internal error, before contacting the service,
// when metadata_sql() is null.
kernel_error::Error no_builder() {
  return kernel_error::Error::internal().message("catalog metadata SQL builder is not installed");
}

}  // namespace

// The only listing with a fixed text, so it works without a builder installed.
Result<ExecuteResult> SeaRestTransport::list_catalogs(std::string_view session_id, std::stop_token stop) {
  return run_metadata_query("list_catalogs", session_id, "SHOW CATALOGS", std::move(stop));
}

// The optional catalog and schema pattern are passed unchanged to the builder, which decides how
// an absent value reads in the SQL.
Result<ExecuteResult> SeaRestTransport::list_schemas(std::string_view session_id, OptText catalog,
                                                     OptText schema_pattern, std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_schemas", session_id, sql->show_schemas(catalog, schema_pattern), std::move(stop));
}

// The table query text comes from show_tables with the catalog, schema pattern and table pattern,
// guarded like the other listings.
Result<ExecuteResult> SeaRestTransport::list_tables(std::string_view session_id, OptText catalog,
                                                    OptText schema_pattern, OptText table_pattern,
                                                    const std::optional<std::vector<std::string>>&,
                                                    std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_tables", session_id, sql->show_tables(catalog, schema_pattern, table_pattern),
                            std::move(stop));
}

// The four optional filters go to show_columns in this order: catalog, schema pattern, table
// pattern, column pattern.
Result<ExecuteResult> SeaRestTransport::list_columns(std::string_view session_id, OptText catalog,
                                                     OptText schema_pattern, OptText table_pattern,
                                                     OptText column_pattern, std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_columns", session_id,
                            sql->show_columns(catalog, schema_pattern, table_pattern, column_pattern),
                            std::move(stop));
}

// Procedure listings use the builder's get_procedures query rather than a show_ query.
Result<ExecuteResult> SeaRestTransport::list_procedures(std::string_view session_id, OptText catalog,
                                                        OptText schema_pattern, OptText procedure_pattern,
                                                        std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_procedures", session_id,
                            sql->get_procedures(catalog, schema_pattern, procedure_pattern), std::move(stop));
}

// Function listings follow the same guard, with the text built by get_functions.
Result<ExecuteResult> SeaRestTransport::list_functions(std::string_view session_id, OptText catalog,
                                                       OptText schema_pattern, OptText function_pattern,
                                                       std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_functions", session_id,
                            sql->get_functions(catalog, schema_pattern, function_pattern), std::move(stop));
}

// Procedure parameters are listed with the same four-filter shape as list_columns, through
// get_procedure_columns.
Result<ExecuteResult> SeaRestTransport::list_procedure_columns(std::string_view session_id, OptText catalog,
                                                               OptText schema_pattern, OptText procedure_pattern,
                                                               OptText column_pattern, std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_procedure_columns", session_id,
                            sql->get_procedure_columns(catalog, schema_pattern, procedure_pattern, column_pattern),
                            std::move(stop));
}

// Keys of one table: catalog, schema and table are required strings here, not optional patterns.
Result<ExecuteResult> SeaRestTransport::list_primary_keys(std::string_view session_id, std::string_view catalog,
                                                          std::string_view schema, std::string_view table,
                                                          std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_primary_keys", session_id, sql->show_primary_keys(catalog, schema, table),
                            std::move(stop));
}

// The query is built from the foreign table's catalog, schema and table alone; the three optional
// arguments before them do not reach show_foreign_keys.
Result<ExecuteResult> SeaRestTransport::list_foreign_keys(std::string_view session_id, OptText, OptText, OptText,
                                                          std::string_view foreign_catalog,
                                                          std::string_view foreign_schema,
                                                          std::string_view foreign_table, std::stop_token stop) {
  const transport::MetadataSql* sql = metadata_sql();
  if (sql == nullptr) return Err(no_builder());
  return run_metadata_query("list_foreign_keys", session_id,
                            sql->show_foreign_keys(foreign_catalog, foreign_schema, foreign_table),
                            std::move(stop));
}

// A fixed list answered locally, with no request and no builder needed.
std::vector<std::string> SeaRestTransport::list_table_types() const {
  return {"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"};
}

}  // namespace client::sea
