#pragma once
// The one road from the kernel to the service. Shared by reference count
// with every statement, reader and metadata call of a session; callable from
// any thread. Operations that talk to the service block and stop early when
// `stop` is requested. Texts and records passed in are borrowed for the call.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/transport/records.hpp"
#include "client/transport/timeout_mode.hpp"
#include "runtime/runtime.hpp"
#include "types/sea/execute_params.hpp"
#include "util/result.hpp"

namespace client::transport {

class Transport {
 public:
  virtual ~Transport() = default;

  // Appends the transport's text form (for log lines) to `out`.
  virtual void fmt(std::string& out) const = 0;

  // Creates the server session; gives its id.
  virtual Result<std::string> create_session(std::optional<std::string_view> catalog,
                                             std::optional<std::string_view> schema,
                                             std::unordered_map<std::string, std::string> session_confs,
                                             std::stop_token stop) = 0;

  // A failure to send is logged and reported as success.
  virtual Status delete_session(std::string_view session_id, std::stop_token stop) = 0;

  // Posts, polls to a terminal state within `timeout`, makes the reader.
  virtual Result<ExecuteResult> execute_statement(std::string_view session_id, std::string_view sql,
                                                  const types::sea::ExecuteParams& params,
                                                  TimeoutMode timeout, std::stop_token stop) = 0;

  // One execute request without client polling.
  virtual Result<DirectExecuteOutcome> execute_statement_direct(std::string_view session_id, std::string_view sql,
                                                                const types::sea::ExecuteParams& params,
                                                                std::stop_token stop) = 0;

  // Posts with "wait_timeout" "0s" and gives the first answer.
  virtual Result<ExecuteResponse> submit_statement(std::string_view session_id, std::string_view sql,
                                                   const types::sea::ExecuteParams& params, std::stop_token stop) = 0;

  // The result of a finished statement; nullopt while it still runs.
  // `attached`: the caller re-attached by id, so the answer's session
  // version is not the session's.
  virtual Result<std::optional<ExecuteResult>> fetch_completed_result(std::string_view statement_id, bool attached,
                                                                      std::stop_token stop) = 0;

  // One status request.
  virtual Result<ExecuteResponse> statement_status(std::string_view statement_id, bool attached,
                                                   std::stop_token stop) = 0;

  // One page of external links from `chunk_index` on.
  virtual Result<ChunkLinkFetchResult> get_result_chunks(std::string_view statement_id, std::int64_t chunk_index,
                                                         std::int64_t row_offset, std::stop_token stop) = 0;

  // One further inline chunk.
  virtual Result<InlineChunkFetchResult> get_inline_chunk(std::string_view statement_id, std::int64_t chunk_index,
                                                          std::int64_t row_offset, std::stop_token stop) = 0;

  // A copy of the polling settings.
  virtual TransportConfig poll_config() const = 0;

  virtual Status cancel_statement(std::string_view statement_id, std::stop_token stop) = 0;

  virtual Status close_statement(std::string_view statement_id, std::stop_token stop) = 0;

  // Catalog metadata, each by SQL.
  virtual Result<ExecuteResult> list_catalogs(std::string_view session_id, std::stop_token stop) = 0;

  virtual Result<ExecuteResult> list_schemas(std::string_view session_id, std::optional<std::string_view> catalog,
                                             std::optional<std::string_view> schema_pattern,
                                             std::stop_token stop) = 0;

  // `table_types` is accepted and not used.
  virtual Result<ExecuteResult> list_tables(std::string_view session_id, std::optional<std::string_view> catalog,
                                            std::optional<std::string_view> schema_pattern,
                                            std::optional<std::string_view> table_pattern,
                                            const std::optional<std::vector<std::string>>& table_types,
                                            std::stop_token stop) = 0;

  virtual Result<ExecuteResult> list_columns(std::string_view session_id, std::optional<std::string_view> catalog,
                                             std::optional<std::string_view> schema_pattern,
                                             std::optional<std::string_view> table_pattern,
                                             std::optional<std::string_view> column_pattern,
                                             std::stop_token stop) = 0;

  virtual Result<ExecuteResult> list_procedures(std::string_view session_id, std::optional<std::string_view> catalog,
                                                std::optional<std::string_view> schema_pattern,
                                                std::optional<std::string_view> procedure_pattern,
                                                std::stop_token stop) = 0;

  virtual Result<ExecuteResult> list_functions(std::string_view session_id, std::optional<std::string_view> catalog,
                                               std::optional<std::string_view> schema_pattern,
                                               std::optional<std::string_view> function_pattern,
                                               std::stop_token stop) = 0;

  virtual Result<ExecuteResult> list_procedure_columns(std::string_view session_id,
                                                       std::optional<std::string_view> catalog,
                                                       std::optional<std::string_view> schema_pattern,
                                                       std::optional<std::string_view> procedure_pattern,
                                                       std::optional<std::string_view> column_pattern,
                                                       std::stop_token stop) = 0;

  virtual Result<ExecuteResult> list_primary_keys(std::string_view session_id, std::string_view catalog,
                                                  std::string_view schema, std::string_view table,
                                                  std::stop_token stop) = 0;

  // The parent names are accepted and not used.
  virtual Result<ExecuteResult> list_foreign_keys(std::string_view session_id,
                                                  std::optional<std::string_view> parent_catalog,
                                                  std::optional<std::string_view> parent_schema,
                                                  std::optional<std::string_view> parent_table,
                                                  std::string_view foreign_catalog, std::string_view foreign_schema,
                                                  std::string_view foreign_table, std::stop_token stop) = 0;

  // "SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW".
  virtual std::vector<std::string> list_table_types() const = 0;

  // Counts the work that calls leave running in the background (the close of
  // a statement a failed execution left behind, a post still held for an
  // abandoned execution). The session counts its statements' closes and
  // cancels here too, and its close waits for them all.
  const util::runtime::CleanupGroup& cleanups() const { return cleanups_; }

 private:
  util::runtime::CleanupGroup cleanups_;
};

// Records in `slot` the id that the service's first answer gave an execution.
// A cancel asked for before it arrived is sent now while the statement still
// runs (a failure is logged: the execution goes on); an answer that already
// reports the statement ended leaves nothing to cancel, so none is sent and
// the execution takes the outcome the service reported.
void record_statement_id(Transport& transport, types::sea::InflightSlot& slot, const ExecuteResponse& answer,
                         std::stop_token stop);

}  // namespace client::transport
