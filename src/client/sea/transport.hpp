#pragma once
// The client of the service's REST API for SQL sessions and statements (SEA),
// the one implementation of client::transport::Transport.
//
// Every operation blocks the calling thread and ends at once, with a
// Cancelled error, when its `stop` is requested: sleeps wake up and the
// request in flight is aborted. An abandoned execution closes nothing.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "client/http/client.hpp"
#include "client/retry.hpp"
#include "client/transport/metadata_sql.hpp"
#include "client/transport/reader_factory.hpp"
#include "client/transport/records.hpp"
#include "client/transport/transport.hpp"
#include "client/transport/timeout_mode.hpp"
#include "types/sea/execute_params.hpp"
#include "types/sea/responses.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace client::sea {

// The verdict on one answer's state.
struct StatementOutcome {
  struct Terminal {  // Succeeded or Closed
    transport::ExecuteResponse response;
  };
  struct Running {  // Pending or Running
    transport::ExecuteResponse response;
  };
  struct Failed {  // Failed or Canceled
    kernel_error::Error error;
  };
  std::variant<Terminal, Running, Failed> value;
};

// An execution whose statement reached a terminal state.
struct TerminalExecution {
  Result<transport::ExecuteResponse> outcome;  // the error of a Failed or Canceled statement
  std::string statement_id;                     // of the execute answer
  bool polled = false;                          // the terminal answer came from a status request
};

// An execution that ended before its statement was terminal.
struct TerminalExecutionFailure {
  kernel_error::Error error;
  std::optional<std::string> statement_id;  // absent when the execute request itself failed
};

// The statement id held in the parameters' in-flight slot, if any.
std::optional<std::string> timeout_query_id(const types::sea::ExecuteParams& params);

// Raises `stored` to `reported` when that is larger (signed), by compare-and-swap.
void raise_session_version(std::atomic<std::int64_t>& stored, std::int64_t reported);

class SeaRestTransport final : public transport::Transport, public std::enable_shared_from_this<SeaRestTransport> {
 public:
  // `runtime` runs the timer of executions with a client deadline.
  SeaRestTransport(std::string host, std::string warehouse_id, transport::TransportConfig config,
                   std::shared_ptr<http::SelvandrixHttpClient> http_client, util::runtime::Handle runtime);

  // Installs the session's reader factory and run-time handle. Each slot is
  // filled once; a later value is released silently.
  void set_reader_factory(std::shared_ptr<transport::ReaderFactory> factory, util::runtime::Handle handle);

  // Installs the builder of the catalog queries' SQL, once; without it those
  // queries fail with Internal.
  void set_metadata_sql(std::shared_ptr<const transport::MetadataSql> sql);

  // The highest server session version seen; 0 when none is known.
  std::int64_t session_version() const { return session_version_.load(); }

  // The transport's form of a wire answer; fails only on a link whose expiration does not parse.
  static Result<transport::ExecuteResponse> convert_response(types::sea::StatementExecutionResponse answer);
  // Running, finished, or failed with the error built from the service's texts.
  static StatementOutcome terminal_outcome(transport::ExecuteResponse response);

  void fmt(std::string& out) const override;

  Result<std::string> create_session(std::optional<std::string_view> catalog, std::optional<std::string_view> schema,
                                     std::unordered_map<std::string, std::string> session_confs,
                                     std::stop_token stop) override;
  Status delete_session(std::string_view session_id, std::stop_token stop) override;

  Result<transport::ExecuteResult> execute_statement(std::string_view session_id, std::string_view sql,
                                                     const types::sea::ExecuteParams& params,
                                                     transport::TimeoutMode timeout,
                                                     std::stop_token stop) override;
  Result<transport::DirectExecuteOutcome> execute_statement_direct(std::string_view session_id, std::string_view sql,
                                                                   const types::sea::ExecuteParams& params,
                                                                   std::stop_token stop) override;
  Result<transport::ExecuteResponse> submit_statement(std::string_view session_id, std::string_view sql,
                                                      const types::sea::ExecuteParams& params,
                                                      std::stop_token stop) override;
  Result<std::optional<transport::ExecuteResult>> fetch_completed_result(std::string_view statement_id, bool attached,
                                                                         std::stop_token stop) override;
  Result<transport::ExecuteResponse> statement_status(std::string_view statement_id, bool attached,
                                                      std::stop_token stop) override;

  Result<transport::ChunkLinkFetchResult> get_result_chunks(std::string_view statement_id, std::int64_t chunk_index,
                                                            std::int64_t row_offset, std::stop_token stop) override;
  Result<transport::InlineChunkFetchResult> get_inline_chunk(std::string_view statement_id, std::int64_t chunk_index,
                                                             std::int64_t row_offset, std::stop_token stop) override;

  transport::TransportConfig poll_config() const override { return config_; }

  Status cancel_statement(std::string_view statement_id, std::stop_token stop) override;
  Status close_statement(std::string_view statement_id, std::stop_token stop) override;

  Result<transport::ExecuteResult> list_catalogs(std::string_view session_id, std::stop_token stop) override;
  Result<transport::ExecuteResult> list_schemas(std::string_view session_id, std::optional<std::string_view> catalog,
                                                std::optional<std::string_view> schema_pattern,
                                                std::stop_token stop) override;
  Result<transport::ExecuteResult> list_tables(std::string_view session_id, std::optional<std::string_view> catalog,
                                               std::optional<std::string_view> schema_pattern,
                                               std::optional<std::string_view> table_pattern,
                                               const std::optional<std::vector<std::string>>& table_types,
                                               std::stop_token stop) override;
  Result<transport::ExecuteResult> list_columns(std::string_view session_id, std::optional<std::string_view> catalog,
                                                std::optional<std::string_view> schema_pattern,
                                                std::optional<std::string_view> table_pattern,
                                                std::optional<std::string_view> column_pattern,
                                                std::stop_token stop) override;
  Result<transport::ExecuteResult> list_procedures(std::string_view session_id, std::optional<std::string_view> catalog,
                                                   std::optional<std::string_view> schema_pattern,
                                                   std::optional<std::string_view> procedure_pattern,
                                                   std::stop_token stop) override;
  Result<transport::ExecuteResult> list_functions(std::string_view session_id, std::optional<std::string_view> catalog,
                                                  std::optional<std::string_view> schema_pattern,
                                                  std::optional<std::string_view> function_pattern,
                                                  std::stop_token stop) override;
  Result<transport::ExecuteResult> list_procedure_columns(std::string_view session_id,
                                                          std::optional<std::string_view> catalog,
                                                          std::optional<std::string_view> schema_pattern,
                                                          std::optional<std::string_view> procedure_pattern,
                                                          std::optional<std::string_view> column_pattern,
                                                          std::stop_token stop) override;
  Result<transport::ExecuteResult> list_primary_keys(std::string_view session_id, std::string_view catalog,
                                                     std::string_view schema, std::string_view table,
                                                     std::stop_token stop) override;
  Result<transport::ExecuteResult> list_foreign_keys(std::string_view session_id,
                                                     std::optional<std::string_view> parent_catalog,
                                                     std::optional<std::string_view> parent_schema,
                                                     std::optional<std::string_view> parent_table,
                                                     std::string_view foreign_catalog,
                                                     std::string_view foreign_schema,
                                                     std::string_view foreign_table, std::stop_token stop) override;
  std::vector<std::string> list_table_types() const override;

 private:
  // A value written once and read without a lock afterwards.
  template <typename T>
  class SetOnce {
   public:
    void set(T value) {
      std::call_once(once_, [&] {
        value_ = std::move(value);
        set_.store(true, std::memory_order_release);
      });
    }
    const T* get() const { return set_.load(std::memory_order_acquire) ? &value_ : nullptr; }

   private:
    std::once_flag once_;
    std::atomic<bool> set_{false};
    T value_{};
  };

  using Terminal = std::expected<TerminalExecution, TerminalExecutionFailure>;

  std::string base_url() const;
  transport::ReaderFactory* reader_factory() const;

  Result<transport::ExecuteResponse> call_execute_api(std::string_view session_id, std::string_view sql,
                                                      const types::sea::ExecuteParams& params,
                                                      retry::RequestType request_type, std::stop_token stop);
  // call_execute_api on a task of its own that outlives a stop request: a
  // statement whose answer comes after its execution was abandoned is then
  // cancelled and closed. Must be made through std::make_shared.
  Result<transport::ExecuteResponse> post_statement(std::string_view session_id, std::string_view sql,
                                                    const types::sea::ExecuteParams& params,
                                                    retry::RequestType request_type, std::stop_token stop);
  Result<transport::ExecuteResult> execute_and_read(std::string_view session_id, std::string_view sql,
                                                    const types::sea::ExecuteParams& params,
                                                    const transport::TimeoutMode& timeout,
                                                    retry::RequestType request_type, std::stop_token stop);
  // execute_to_terminal bounded by the client deadline (plus the grace while a status request is out).
  Terminal execute_to_deadline(std::string_view session_id, std::string_view sql,
                               const types::sea::ExecuteParams& params, transport::Deadline deadline,
                               retry::RequestType request_type, std::stop_token stop);
  Terminal execute_to_terminal(std::string_view session_id, std::string_view sql,
                               const types::sea::ExecuteParams& params, const transport::TimeoutMode& timeout,
                               std::atomic<bool>& status_in_flight, retry::RequestType request_type,
                               std::stop_token stop);
  Result<transport::ExecuteResponse> wait_for_terminal(transport::ExecuteResponse current,
                                                       const transport::TimeoutMode& timeout,
                                                       std::atomic<bool>& status_in_flight, bool& polled,
                                                       std::stop_token stop);
  // Reader for a terminal answer; the statement is closed when the reader cannot be made.
  Result<transport::ExecuteResult> read_result(transport::ExecuteResponse response, std::string_view statement_id,
                                               std::string_view phase, std::stop_token stop);
  // Closes a statement that a failed execution leaves behind, as clean-up
  // work that `stop` only stops waiting for (the close itself goes on).
  void close_orphaned_statement(std::string_view statement_id, std::string_view phase, std::stop_token stop);
  // Counts work that goes on in the background: the end of the process and
  // the session's close give it their grace.
  std::shared_ptr<void> hold_cleanup() const;

  Result<transport::ExecuteResponse> get_statement_status_raw(std::string_view statement_id, bool attached,
                                                              std::stop_token stop);
  Result<transport::ExecuteResponse> get_statement_status(std::string_view statement_id, bool attached,
                                                          std::stop_token stop);
  void enrich_num_modified_rows(transport::ExecuteResponse& response, std::stop_token stop);

  // Records a statement id this session has been told of; false when it was known already.
  bool note_statement(const std::string& statement_id);

  const transport::MetadataSql* metadata_sql() const;
  // Logs "{operation}: {sql}" at DEBUG and runs the text as a metadata query.
  Result<transport::ExecuteResult> run_metadata_query(std::string_view operation, std::string_view session_id,
                                                      std::string_view sql, std::stop_token stop);

  const std::string host_;
  const std::string warehouse_id_;
  const transport::TransportConfig config_;
  const std::shared_ptr<http::SelvandrixHttpClient> http_client_;
  const util::runtime::Handle runtime_;
  std::atomic<std::int64_t> session_version_{0};
  SetOnce<std::shared_ptr<transport::ReaderFactory>> reader_factory_;
  SetOnce<std::optional<util::runtime::Handle>> runtime_handle_;
  SetOnce<std::shared_ptr<const transport::MetadataSql>> metadata_sql_;
  // The statements this session executed or asked about, the most recent
  // kKnownStatements of them: an execute answer naming one answers another request.
  static constexpr std::size_t kKnownStatements = 10000;
  std::mutex known_mutex_;
  std::deque<std::string> known_order_;
  std::unordered_set<std::string> known_;
};

}  // namespace client::sea
