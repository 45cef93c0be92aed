#pragma once
// The handle of one synchronous execution: the final status, the server
// statement id and the result stream. The server statement is closed by an
// explicit close, in the background once the result is drained, or in the
// background on release, whichever comes first, and only once.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "result_stream/result_stream.hpp"
#include "statement/validity.hpp"
#include "types/sea/statement_status.hpp"
#include "util/result.hpp"

namespace session { class SessionInner; }

namespace statement::executed {

class ExecutedStatement {
 public:
  // `closed` starts true when the final state is CLOSED.
  ExecutedStatement(types::sea::StatementStatus status, std::string statement_id, result_stream::ResultStream stream,
                    std::shared_ptr<session::SessionInner> session, validity::ValidityFlag validity,
                    validity::ClosedFlag closed);
  ExecutedStatement(ExecutedStatement&&) noexcept = default;
  ExecutedStatement& operator=(ExecutedStatement&&) = delete;
  // Starts the background close unless someone closed the statement.
  ~ExecutedStatement();

  // num_modified_rows is settled: the service's count, else one read from the result.
  const types::sea::StatementStatus& status() const { return status_; }
  const std::string& statement_id() const { return statement_id_; }
  result_stream::ResultStream& stream() { return stream_; }
  const validity::ValidityFlag& validity() const { return validity_; }

  // The next batch, or nullptr at the end (which starts the background close).
  // Works also after the parent statement executed again.
  Result<result_stream::ResultBatch> next_batch(std::stop_token stop = {});
  // The next batch when it is already at hand; nullptr otherwise.
  Result<result_stream::ResultBatch> ready_batch() { return stream_.ready_batch(); }

  // Reports an unfinished result to telemetry and closes the server
  // statement now. After a failure the release tries once more.
  Status close(std::stop_token stop = {});
  Status close_server_statement(std::stop_token stop = {});
  // Claims the close and runs it in the background; returns at once.
  void spawn_close_if_open();

  // Refused once the parent statement executed again.
  Status cancel(std::stop_token stop = {}) const;

 private:
  types::sea::StatementStatus status_;
  std::string statement_id_;
  result_stream::ResultStream stream_;
  std::shared_ptr<session::SessionInner> session_;  // null once moved from
  validity::ValidityFlag validity_;
  validity::ClosedFlag closed_;
};

// Closes the server statement in the background on the session's run time and
// returns at once; a failure is logged at WARN with `failure_warning`, a fixed
// text. Never throws.
void spawn_close_statement(const session::SessionInner& session, const std::string& statement_id,
                           std::string_view failure_warning);

}  // namespace statement::executed
