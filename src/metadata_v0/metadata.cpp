/*
 * Runs every catalog call inside one frame. instrumented opens a METADATA telemetry observer and
 * enters the session span. The body then either answers locally with an empty, static or merged
 * inline result, or sends one transport request that server_result wraps in a reshaping reader;
 * that stream later closes the statement. A wildcard catalog in list_tables lists the catalogs,
 * fetches the tables of each matching catalog on the session runtime, at most MAX_CATALOG_REQUESTS
 * at a time, and merges them into one sorted batch. The only shared state is the session, read
 * through session_.
 */
#include "metadata_v0/metadata.hpp"

#include <arrow/api.h>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "metadata/schemas.hpp"
#include "metadata/sql.hpp"
#include "metadata/static_data.hpp"
#include "reader/simple_readers.hpp"
#include "runtime/fault.hpp"
#include "runtime/join_set.hpp"

namespace metadata_v0 {

namespace shape = metadata::thrift_shape;
using client::transport::ExecuteResult;
using telemetry::models::ExecutionResultFormat;
using telemetry::models::OperationType;

namespace {

// The fan-out's DEBUG event has a target of its own, apart from the kernel's.
constexpr std::string_view FAN_OUT_TARGET = "selvandrix_sql_kernel::metadata_v0";

// A stream with the call's columns and no rows, used wherever a call answers nothing without
// asking the server.
Stream empty_stream(const std::shared_ptr<arrow::Schema>& schema, std::stop_token stop) {
  return result_stream::ResultStream::from_reader(std::make_unique<reader::EmptyReader>(schema), std::move(stop));
}

// Copies an argument view into an owned string, so a reshape closure or task that outlives the
// call does not point into the caller's text.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Reshapes only the rows that match the caller's patterns: the SHOW syntax the
// patterns are sent in takes '*' and '.' as wildcards too.
template <typename Reshape>
shape::ReshapeFn matching_rows_then(std::vector<shape::ColumnPattern> patterns, Reshape reshape) {
  return [patterns = std::move(patterns),
          reshape = std::move(reshape)](const arrow::RecordBatch& batch) -> Result<shape::Batch> {
    // With no pattern to apply, the batch goes straight to reshape without keep_matching_rows;
    // otherwise filtering runs on the raw batch before reshape.
    if (patterns.empty()) return reshape(batch);
    KERNEL_ASSIGN_OR_RETURN(auto matching, shape::keep_matching_rows(batch, patterns));
    return reshape(*matching);
  };
}

// Both table listings filter on the same two server columns, with the schema and table patterns
// passed on as given.
std::vector<shape::ColumnPattern> table_patterns(std::optional<std::string_view> schema_pattern,
                                                 std::optional<std::string_view> table_pattern) {
  return shape::column_patterns({{"namespace", schema_pattern}, {"tableName", table_pattern}});
}

kernel_error::Error invalid(std::string_view message) {
  return kernel_error::Error::invalid_argument().message(message);
}

}  // namespace

// ---- the frame

Observer Metadata::metadata_telemetry(OperationType operation) const {
  // Every call is reported as a METADATA statement; only the operation type differs between calls.
  return session_->telemetry->statement_observer(telemetry::models::StatementType::METADATA, operation);
}

// Used for answers the server produced: it records the statement id, then the result format and
// compression that the server reported.
void Metadata::observe_raw_result(const Observer& observer, const ExecuteResult& result) {
  observer.on_statement_submitted(result.statement_id);
  observer.on_result_metadata(static_cast<ExecutionResultFormat>(result.result_format), result.is_compressed);
}

// Used for results built locally (empty, static or merged), which are reported as uncompressed
// inline Arrow with no statement id.
void Metadata::observe_inline_result(const Observer& observer) {
  observer.on_result_metadata(ExecutionResultFormat::INLINE_ARROW, false);
}

Stream Metadata::finish_metadata_call(Observer observer, Stream outcome) {
  if (outcome) {
    outcome->attach_telemetry(observer.observer());
  } else {
    observer.finalize(&outcome.error());
  }
  return outcome;
}

Stream not_found_or(kernel_error::Error error, const std::shared_ptr<arrow::Schema>& schema,
                    const Observer& observer, std::stop_token stop) {
  // For example, listing the schemas of a catalog that does not exist answers an empty stream
  // instead of an error.
  if (!shape::is_object_not_found(error)) return Err(std::move(error));
  Metadata::observe_inline_result(observer);
  return empty_stream(schema, std::move(stop));
}

std::string close_id(const ExecuteResult& result) {
  // An empty id tells the stream there is nothing to close, so a statement the service already
  // closed is not closed again.
  if (result.status.state == types::sea::StatementState::Closed) return {};
  return result.statement_id;
}

template <typename Body>
Stream Metadata::instrumented(OperationType operation, Body body) const {
  // The observer exists before the body runs, so even an argument error returned by the body is
  // finalised against it.
  Observer observer = metadata_telemetry(operation);
  Stream outcome = [&] {
    // The span guard lives only inside this lambda, so the session span is left before the
    // observer is finished.
    logging::SpanGuard entered(session_->span);
    return body(observer);
  }();
  return finish_metadata_call(std::move(observer), std::move(outcome));
}

Stream Metadata::server_result(const Observer& observer, Result<ExecuteResult> answer,
                               const std::shared_ptr<arrow::Schema>& schema, shape::ReshapeFn reshape,
                               bool map_not_found, std::stop_token stop) const {
  // A failed request never reaches observe_raw_result. With map_not_found false, as for
  // list_catalogs, even a not-found error is returned as it is.
  if (!answer) {
    if (map_not_found) return not_found_or(std::move(answer).error(), schema, observer, stop);
    return Err(std::move(answer).error());
  }
  observe_raw_result(observer, *answer);
  std::string id = close_id(*answer);
  auto reader = std::make_unique<shape::ThriftReshapingReader>(std::move(answer->reader), schema, std::move(reshape));
  // The stream owns the reshaping reader and the statement id, and gets the transport, runtime and
  // statement cleanups it needs to close that statement.
  return result_stream::ResultStream::from_reader_with_close(std::move(reader), std::move(id), session_->transport,
                                                             session_->runtime, session_->statement_cleanups,
                                                             std::move(stop));
}

// ---- the operations

Stream Metadata::list_catalogs_uninstrumented(const Observer& observer, std::stop_token stop) const {
  // The catalog list has no pattern filtering and no not-found mapping; it is only reshaped.
  auto answer = session_->transport->list_catalogs(session_->session_id, stop);
  return server_result(observer, std::move(answer), shape::GET_CATALOGS_SCHEMA(), shape::reshape_catalogs, false,
                       stop);
}

Stream Metadata::list_catalogs(std::stop_token stop) const {
  // list_tables reuses the uninstrumented body with a no-op observer, so only this public entry
  // records telemetry for it.
  return instrumented(OperationType::LIST_CATALOGS,
                      [&](const Observer& observer) { return list_catalogs_uninstrumented(observer, stop); });
}

Stream Metadata::list_schemas(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                              std::stop_token stop) const {
  return instrumented(OperationType::LIST_SCHEMAS, [&](const Observer& observer) -> Stream {
    const auto& schema = shape::GET_SCHEMAS_SCHEMA();
    // An empty schema pattern matches nothing, so the call answers no rows without sending a
    // request.
    if (schema_pattern && schema_pattern->empty()) {
      observe_inline_result(observer);
      return empty_stream(schema, stop);
    }
    auto answer =
        session_->transport->list_schemas(session_->session_id, text_of(catalog), text_of(schema_pattern), stop);
    auto reshape = matching_rows_then(shape::column_patterns({{"databaseName", text_of(schema_pattern)}}),
                                      [catalog = owned(text_of(catalog))](const arrow::RecordBatch& batch) {
                                        return shape::reshape_schemas(batch, catalog);
                                      });
    return server_result(observer, std::move(answer), schema, reshape, true, stop);
  });
}

Stream Metadata::list_tables(std::optional<LikePattern> catalog, std::optional<LikePattern> schema_pattern,
                             std::optional<LikePattern> table_pattern, const TableTypes& table_types,
                             std::stop_token stop) const {
  return instrumented(OperationType::LIST_TABLES, [&](const Observer& observer) -> Stream {
    // An absent catalog, or one that matches everything, becomes a single request with no catalog
    // at all.
    if (!catalog || metadata::sql::pattern_matches_all(catalog->text())) {
      return list_tables_single_catalog(std::nullopt, schema_pattern, table_pattern, table_types, observer, stop);
    }
    // This is reached only for a pattern that is not match-all: an empty catalog pattern matches
    // nothing and answers no rows.
    if (catalog->empty()) {
      observe_inline_result(observer);
      return empty_stream(shape::GET_TABLES_SCHEMA(), stop);
    }
    // Wildcards can mean several catalogs, so the fan-out lists the catalogs and queries each
    // match.
    if (metadata::sql::pattern_has_wildcards(catalog->text())) {
      return list_tables_matching_catalogs(catalog->text(), schema_pattern, table_pattern, table_types, observer,
                                           stop);
    }
    // Without wildcards the pattern names one catalog, and its JDBC escapes are stripped so the
    // exact name goes to the server.
    std::string exact = metadata::sql::strip_jdbc_escapes(catalog->text());
    return list_tables_single_catalog(exact, schema_pattern, table_pattern, table_types, observer, stop);
  });
}

Stream Metadata::list_tables_single_catalog(std::optional<std::string_view> catalog,
                                            std::optional<LikePattern> schema_pattern,
                                            std::optional<LikePattern> table_pattern, const TableTypes& table_types,
                                            const Observer& observer, std::stop_token stop) const {
  // The catalog here is already exact or absent. The schema and table patterns are sent to the
  // server and also applied again to the returned rows.
  auto answer = session_->transport->list_tables(session_->session_id, catalog, text_of(schema_pattern),
                                                 text_of(table_pattern), table_types, stop);
  auto reshape = matching_rows_then(table_patterns(text_of(schema_pattern), text_of(table_pattern)),
                                    [catalog = owned(catalog), table_types](const arrow::RecordBatch& batch) {
                                      return shape::reshape_tables(batch, catalog, table_types);
                                    });
  return server_result(observer, std::move(answer), shape::GET_TABLES_SCHEMA(), reshape, true, stop);
}

Result<std::vector<shape::Batch>> fetch_tables_for_catalog(client::transport::Transport& transport,
                                                           const std::string& session_id, const std::string& catalog,
                                                           const std::optional<std::string>& schema_pattern,
                                                           const std::optional<std::string>& table_pattern,
                                                           const TableTypes& table_types, std::stop_token stop) {
  // Runs inside a runtime task, with no telemetry and no stream; the whole answer is read here.
  auto answer = transport.list_tables(session_id, catalog, schema_pattern, table_pattern, table_types, stop);
  if (!answer) {
    // A missing catalog contributes no batches instead of failing the merged listing.
    if (shape::is_object_not_found(answer.error())) return std::vector<shape::Batch>{};
    return Err(std::move(answer).error());
  }
  auto reshape = matching_rows_then(table_patterns(schema_pattern, table_pattern),
                                    [&](const arrow::RecordBatch& batch) {
                                      return shape::reshape_tables(batch, catalog, table_types);
                                    });
  auto read_all = [&]() -> Result<std::vector<shape::Batch>> {
    std::vector<shape::Batch> batches;
    // Reads until the reader answers no batch. The first read or reshape error ends the loop and
    // becomes the outcome.
    while (true) {
      KERNEL_ASSIGN_OR_RETURN(auto batch, answer->reader->next_batch(stop));
      if (!batch) return batches;
      KERNEL_ASSIGN_OR_RETURN(auto reshaped, reshape(*batch));
      batches.push_back(std::move(reshaped));
    }
  };
  auto outcome = read_all();
  answer->reader.reset();
  // Closed whatever the reading gave; the close's own outcome does not matter.
  if (std::string id = close_id(*answer); !id.empty()) (void)transport.close_statement(id, stop);
  return outcome;
}

Stream Metadata::list_tables_matching_catalogs(std::string_view catalog_pattern,
                                               std::optional<LikePattern> schema_pattern,
                                               std::optional<LikePattern> table_pattern,
                                               const TableTypes& table_types, const Observer& observer,
                                               std::stop_token stop) const {
  const auto& schema = shape::GET_TABLES_SCHEMA();
  // The pattern is matched locally against the catalog names, because the catalogs are listed
  // unfiltered.
  const metadata::sql::LikeMatcher matcher(catalog_pattern);

  // The inner listing reports nothing: one call, one telemetry event.
  KERNEL_ASSIGN_OR_RETURN(auto listing, list_catalogs_uninstrumented(Observer::noop(), stop));
  // enumerated counts every name seen, nulls included, and is used only for the debug event.
  std::vector<std::string> matching;
  std::size_t enumerated = 0;
  while (true) {
    KERNEL_ASSIGN_OR_RETURN(auto batch, listing.next_batch(stop));
    if (!batch) break;
    auto names = std::dynamic_pointer_cast<arrow::StringArray>(batch->column(0));
    // A first column that is not a string array fails the call with data loss instead of being
    // skipped.
    if (!names) return Err(kernel_error::Error::data_loss().message("TABLE_CAT is not Utf8"));
    for (std::int64_t i = 0; i < names->length(); ++i) {
      ++enumerated;
      // Null names are counted but can never match.
      if (names->IsNull(i)) continue;
      auto name = names->GetView(i);
      if (matcher.matches(name)) matching.emplace_back(name);
    }
  }
  // The catalog listing is closed before any per-catalog request starts.
  std::move(listing).close();
  logging::emit(logging::Level::Debug, FAN_OUT_TARGET, "list_tables catalog wildcard fan-out",
                {{"catalog_pattern", catalog_pattern},
                 {"catalogs_enumerated", enumerated},
                 {"catalogs_matched", matching.size()}});
  // When no catalog matches, no per-catalog request is sent and the answer is an empty inline
  // result.
  if (matching.empty()) {
    observe_inline_result(observer);
    return empty_stream(schema, stop);
  }

  using Fetched = Result<std::vector<shape::Batch>>;
  util::runtime::JoinSet<Fetched> in_flight;  // dropped on an early return: abandons what still runs
  std::size_t next = 0;
  auto start_next = [&] {
    // Each task gets owned copies of the patterns and table types, plus its own share of the
    // session, because it may still be running after this call returns.
    in_flight.spawn(session_->runtime, [session = session_, catalog = matching[next++],
                                        schema_copy = owned(text_of(schema_pattern)),
                                        table_copy = owned(text_of(table_pattern)),
                                        types = table_types](std::stop_token task_stop) -> Fetched {
      return fetch_tables_for_catalog(*session->transport, session->session_id, catalog, schema_copy, table_copy,
                                      types, task_stop);
    });
  };
  while (next < matching.size() && in_flight.size() < MAX_CATALOG_REQUESTS) start_next();

  // Batches pile up in completion order, not catalog order, so the merged batch is sorted
  // afterwards.
  std::vector<shape::Batch> collected;
  while (!in_flight.empty()) {
    // For example, with 20 matching catalogs, 8 tasks start at once and each finished task starts
    // the next, so at most 8 are in flight until all 20 have returned.
    auto joined = in_flight.join_next(stop);
    // An empty join means the wait was stopped: the call fails as cancelled, and the tasks still
    // running are abandoned with in_flight.
    if (!joined) {
      return Err(kernel_error::Error::new_(kernel_error::ErrorCode::Cancelled).message("table listing cancelled"));
    }
    // A task that finished without a value is an internal error, not an empty listing.
    if (!*joined) {
      return Err(kernel_error::Error::internal().message("a per-catalog table listing ended without an answer"));
    }
    Fetched& fetched = **joined;
    // The first failing catalog fails the whole listing, and the batches already collected are
    // dropped.
    if (!fetched) return Err(std::move(fetched).error());
    collected.insert(collected.end(), fetched->begin(), fetched->end());
    if (next < matching.size()) start_next();
  }

  std::vector<shape::Batch> merged;
  if (!collected.empty()) {
    // All per-catalog batches are concatenated into one record batch, which requires them to share
    // one schema.
    auto concatenated = arrow::ConcatenateRecordBatches(collected);
    // Running out of memory is reported as such; any other concatenation failure counts as data
    // loss.
    if (concatenated.status().IsOutOfMemory()) return Err(util::runtime::out_of_memory("merging the tables"));
    if (!concatenated.ok()) {
      return Err(kernel_error::Error::data_loss().message(
          fmt::format("merge tables: {}", concatenated.status().ToString())));
    }
    // Sorting the single merged batch orders the rows across catalogs, which the separate
    // per-catalog answers do not.
    KERNEL_ASSIGN_OR_RETURN(auto sorted, shape::sort_tables_batch(*concatenated));
    merged.push_back(std::move(sorted));
  }
  // The merged result is built locally, so it is observed as inline and has no statement to close.
  observe_inline_result(observer);
  return result_stream::ResultStream::from_reader(std::make_unique<reader::InMemoryReader>(schema, std::move(merged)),
                                                  stop);
}

Stream Metadata::list_columns(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                              std::optional<LikePattern> table_pattern, std::optional<LikePattern> column_pattern,
                              std::stop_token stop) const {
  return instrumented(OperationType::LIST_COLUMNS, [&](const Observer& observer) -> Stream {
    const auto& schema = shape::GET_COLUMNS_SCHEMA();
    // An empty pattern in any of the three matches nothing, so no request is sent. The catalog is
    // an Identifier and so is never empty.
    for (const auto* pattern : {&schema_pattern, &table_pattern, &column_pattern}) {
      if (*pattern && (*pattern)->empty()) {
        observe_inline_result(observer);
        return empty_stream(schema, stop);
      }
    }
    auto answer = session_->transport->list_columns(session_->session_id, text_of(catalog), text_of(schema_pattern),
                                                    text_of(table_pattern), text_of(column_pattern), stop);
    // Filtering uses the same schema and table columns as the table listings, plus the column
    // name.
    auto patterns = shape::column_patterns({{"namespace", text_of(schema_pattern)},
                                            {"tableName", text_of(table_pattern)},
                                            {"col_name", text_of(column_pattern)}});
    auto reshape = matching_rows_then(std::move(patterns),
                                      [catalog = owned(text_of(catalog))](const arrow::RecordBatch& batch) {
                                        return shape::reshape_columns(batch, catalog);
                                      });
    return server_result(observer, std::move(answer), schema, reshape, true, stop);
  });
}

Stream Metadata::primary_keys(std::optional<Identifier> catalog, std::optional<Identifier> schema, Identifier table,
                              std::stop_token stop) const {
  return instrumented(OperationType::LIST_PRIMARY_KEYS, [&](const Observer& observer) -> Stream {
    // The signature takes catalog and schema as optional, but both are required here; instrumented
    // finalises the resulting error.
    if (!catalog) return Err(invalid("primary_keys requires a catalog identifier"));
    if (!schema) return Err(invalid("primary_keys requires a schema identifier"));
    auto answer = session_->transport->list_primary_keys(session_->session_id, catalog->text(), schema->text(),
                                                         table.text(), stop);
    return server_result(observer, std::move(answer), shape::GET_PRIMARY_KEYS_SCHEMA(), shape::reshape_primary_keys,
                         true, stop);
  });
}

Stream Metadata::foreign_keys(std::optional<Identifier> parent_catalog, std::optional<Identifier> parent_schema,
                              std::optional<Identifier> parent_table, std::optional<Identifier> foreign_catalog,
                              std::optional<Identifier> foreign_schema, std::optional<Identifier> foreign_table,
                              std::stop_token stop) const {
  return instrumented(OperationType::LIST_CROSS_REFERENCES, [&](const Observer& observer) -> Stream {
    const auto& schema = shape::GET_CROSS_REFERENCE_SCHEMA();
    // The missing foreign table is checked first, so an absent foreign catalog or schema is no
    // error when the foreign table is absent too.
    if (!foreign_table) {
      observe_inline_result(observer);
      return empty_stream(schema, stop);
    }
    if (!foreign_catalog) return Err(invalid("foreign_keys requires foreign_catalog"));
    if (!foreign_schema) return Err(invalid("foreign_keys requires foreign_schema"));
    // The parent names are passed on as given, with absent ones left absent; the foreign names
    // must all be present.
    auto answer = session_->transport->list_foreign_keys(
        session_->session_id, text_of(parent_catalog), text_of(parent_schema), text_of(parent_table),
        foreign_catalog->text(), foreign_schema->text(), foreign_table->text(), stop);
    return server_result(observer, std::move(answer), schema, shape::reshape_foreign_keys, true, stop);
  });
}

Stream Metadata::functions(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                           std::optional<LikePattern> name_pattern, std::stop_token stop) const {
  return instrumented(OperationType::LIST_FUNCTIONS, [&](const Observer& observer) -> Stream {
    // No local pattern filtering happens here; the server's answer is only reshaped.
    auto answer = session_->transport->list_functions(session_->session_id, text_of(catalog),
                                                      text_of(schema_pattern), text_of(name_pattern), stop);
    return server_result(observer, std::move(answer), shape::GET_FUNCTIONS_SCHEMA(), shape::reshape_functions, true,
                         stop);
  });
}

Stream Metadata::procedures(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                            std::optional<LikePattern> name_pattern, std::stop_token stop) const {
  // Procedures and their columns have no operation type of their own, so they are reported as
  // unspecified.
  return instrumented(OperationType::TYPE_UNSPECIFIED, [&](const Observer& observer) -> Stream {
    auto answer = session_->transport->list_procedures(session_->session_id, text_of(catalog),
                                                       text_of(schema_pattern), text_of(name_pattern), stop);
    return server_result(observer, std::move(answer), shape::GET_PROCEDURES_SCHEMA(), shape::reshape_procedures,
                         true, stop);
  });
}

Stream Metadata::procedure_columns(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                                   std::optional<LikePattern> procedure_pattern,
                                   std::optional<LikePattern> column_pattern, std::stop_token stop) const {
  return instrumented(OperationType::TYPE_UNSPECIFIED, [&](const Observer& observer) -> Stream {
    auto answer = session_->transport->list_procedure_columns(session_->session_id, text_of(catalog),
                                                              text_of(schema_pattern), text_of(procedure_pattern),
                                                              text_of(column_pattern), stop);
    return server_result(observer, std::move(answer), shape::GET_PROCEDURE_COLUMNS_SCHEMA(),
                         shape::reshape_procedure_columns, true, stop);
  });
}

Stream Metadata::type_info(std::stop_token stop) const {
  return instrumented(OperationType::LIST_TYPE_INFO, [&](const Observer& observer) -> Stream {
    observe_inline_result(observer);
    // Type info comes from static data, so there is no request and no statement to close.
    return result_stream::ResultStream::from_reader(metadata::static_data::type_info_reader(), stop);
  });
}

Stream Metadata::table_types(std::stop_token stop) const {
  return instrumented(OperationType::LIST_TABLE_TYPES, [&](const Observer& observer) -> Stream {
    observe_inline_result(observer);
    // The table types come from the transport's list and are shaped locally into a static reader,
    // which is observed as inline.
    return result_stream::ResultStream::from_reader(
        metadata::static_data::table_types_reader(session_->transport->list_table_types()), stop);
  });
}

}  // namespace metadata_v0
