#pragma once
// The catalog metadata calls of both front doors. Each call answers a result
// stream in its fixed schema, or an error, and reports itself to telemetry as
// one METADATA statement. The facade holds only the session; any number of
// calls may run on it at once. Calls block and end early when `stop` is
// requested.
//
//   metadata_v0::Metadata metadata(session.inner());
//   auto stream = metadata.list_schemas(catalog, pattern);   // validated arguments
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "client/transport/records.hpp"
#include "metadata/thrift_shape.hpp"
#include "metadata_v0/arguments.hpp"
#include "result_stream/result_stream.hpp"
#include "session/session.hpp"
#include "telemetry/models.hpp"
#include "telemetry/statement.hpp"

namespace metadata_v0 {

using Stream = Result<result_stream::ResultStream>;
using Observer = telemetry::statement::StatementTelemetry;
using TableTypes = std::optional<std::vector<std::string>>;

// The table listing never has more per-catalog requests outstanding.
inline constexpr std::size_t MAX_CATALOG_REQUESTS = 8;

class Metadata {
 public:
  explicit Metadata(std::shared_ptr<session::SessionInner> session) : session_(std::move(session)) {}

  Stream list_catalogs(std::stop_token stop = {}) const;
  Stream list_schemas(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                      std::stop_token stop = {}) const;
  // The catalog is a pattern: one with wildcards lists the tables of every
  // matching catalog, merged and sorted.
  Stream list_tables(std::optional<LikePattern> catalog, std::optional<LikePattern> schema_pattern,
                     std::optional<LikePattern> table_pattern, const TableTypes& table_types,
                     std::stop_token stop = {}) const;
  Stream list_columns(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                      std::optional<LikePattern> table_pattern, std::optional<LikePattern> column_pattern,
                      std::stop_token stop = {}) const;
  Stream primary_keys(std::optional<Identifier> catalog, std::optional<Identifier> schema, Identifier table,
                      std::stop_token stop = {}) const;
  // Lists the foreign keys of the foreign table; the parent names narrow nothing.
  Stream foreign_keys(std::optional<Identifier> parent_catalog, std::optional<Identifier> parent_schema,
                      std::optional<Identifier> parent_table, std::optional<Identifier> foreign_catalog,
                      std::optional<Identifier> foreign_schema, std::optional<Identifier> foreign_table,
                      std::stop_token stop = {}) const;
  Stream functions(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                   std::optional<LikePattern> name_pattern, std::stop_token stop = {}) const;
  Stream procedures(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                    std::optional<LikePattern> name_pattern, std::stop_token stop = {}) const;
  Stream procedure_columns(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                           std::optional<LikePattern> procedure_pattern, std::optional<LikePattern> column_pattern,
                           std::stop_token stop = {}) const;
  Stream type_info(std::stop_token stop = {}) const;
  Stream table_types(std::stop_token stop = {}) const;

  // ---- the frame of every call

  Observer metadata_telemetry(telemetry::models::OperationType operation) const;
  static void observe_raw_result(const Observer& observer, const client::transport::ExecuteResult& result);
  static void observe_inline_result(const Observer& observer);
  // Success: the stream takes the observer over. Failure: the observer is
  // finalised with the error, which is answered unchanged.
  static Stream finish_metadata_call(Observer observer, Stream outcome);

  // The catalog listing without not-found mapping, reporting to `observer`.
  Stream list_catalogs_uninstrumented(const Observer& observer, std::stop_token stop) const;

 private:
  template <typename Body>
  Stream instrumented(telemetry::models::OperationType operation, Body body) const;
  // A server answer as a stream in `schema`, or its error (object not found
  // as an empty result when `map_not_found`).
  Stream server_result(const Observer& observer, Result<client::transport::ExecuteResult> answer,
                       const std::shared_ptr<arrow::Schema>& schema, metadata::thrift_shape::ReshapeFn reshape,
                       bool map_not_found, std::stop_token stop) const;
  Stream list_tables_single_catalog(std::optional<std::string_view> catalog, std::optional<LikePattern> schema_pattern,
                                    std::optional<LikePattern> table_pattern, const TableTypes& table_types,
                                    const Observer& observer, std::stop_token stop) const;
  Stream list_tables_matching_catalogs(std::string_view catalog_pattern, std::optional<LikePattern> schema_pattern,
                                       std::optional<LikePattern> table_pattern, const TableTypes& table_types,
                                       const Observer& observer, std::stop_token stop) const;

  std::shared_ptr<session::SessionInner> session_;
};

// An empty result of `schema` when the error means the object does not exist
// (the observer sees an inline result); otherwise the error.
Stream not_found_or(kernel_error::Error error, const std::shared_ptr<arrow::Schema>& schema,
                    const Observer& observer, std::stop_token stop = {});

// The statement the stream must close: none when the service closed it already.
std::string close_id(const client::transport::ExecuteResult& result);

// The reshaped batches of one catalog's tables; a catalog that does not exist
// gives none. The statement is closed before this returns.
Result<std::vector<metadata::thrift_shape::Batch>> fetch_tables_for_catalog(
    client::transport::Transport& transport, const std::string& session_id, const std::string& catalog,
    const std::optional<std::string>& schema_pattern, const std::optional<std::string>& table_pattern,
    const TableTypes& table_types, std::stop_token stop);

}  // namespace metadata_v0
