/*
 * Each operation here runs one SQL text on a new statement built for the call, and only the
 * success or error of execution is kept. The result handle is never read. set_autocommit, commit
 * and rollback check the session's ignore_transactions first, and set_autocommit writes the
 * session's autocommit flag only after the statement succeeds. The timed connection test moves the
 * plain test onto a blocking task so the caller can stop waiting when the limit passes.
 */
#include "statement/transactions.hpp"

#include "statement/statement.hpp"

namespace statement::transactions {

using kernel_error::Error;

// Both the statement and the executed handle are locals. A failed execute returns its error
// through the macro, and a successful one is reported without reading any rows.
Status run_txn_statement(const session::Session& session, std::string_view sql, std::stop_token stop) {
  logging::SpanGuard span(session->span);
  mutable_::Statement statement(session);
  statement.spec.sql(std::string(sql));
  KERNEL_ASSIGN_OR_RETURN(auto executed, statement.execute(stop));
  return {};  // the unread handle's release closes its statement in the background
}

Status set_autocommit(const session::Session& session, bool enabled, std::stop_token stop) {
  if (session->ignore_transactions) return {};
  KERNEL_RETURN_NOT_OK(run_txn_statement(session, enabled ? "SET AUTOCOMMIT = TRUE" : "SET AUTOCOMMIT = FALSE", stop));
  session->autocommit.store(enabled);
  return {};
}

Status commit(const session::Session& session, std::stop_token stop) {
  if (session->ignore_transactions) return {};
  return run_txn_statement(session, "COMMIT", stop);
}

Status rollback(const session::Session& session, std::stop_token stop) {
  if (session->ignore_transactions) return {};
  return run_txn_statement(session, "ROLLBACK", stop);
}

Status test_connection(const session::Session& session, std::stop_token stop) {
  return run_txn_statement(session, "SELECT 1", stop);
}

Status test_connection_with_timeout(const session::Session& session, std::optional<std::chrono::nanoseconds> limit,
                                    std::stop_token stop) {
  // With no limit, the test runs on the calling thread and only the caller's stop can end it.
  if (!limit) return test_connection(session, stop);
  auto task = session->runtime.spawn_blocking(
      [session](std::stop_token task_stop) { return test_connection(session, task_stop); });
  // A false return means the limit passed or the caller's stop fired. The stop check below tells
  // these two cases apart.
  if (!task.wait_for(*limit, stop)) {
    task.request_stop();  // abandons the execution; its guard cancels the statement
    if (stop.stop_requested()) return Err(Error::new_(kernel_error::ErrorCode::Cancelled).message("request cancelled"));
    // The cast truncates, so a 2.5 s limit is reported as "2 second(s)".
    return Err(Error::timeout()
                   .format("connection test did not complete within {} second(s)",
                           std::chrono::duration_cast<std::chrono::seconds>(*limit).count())
                   .with_retryable(false));
  }
  auto outcome = task.get();
  // A task that ended without producing a Status becomes an error. Otherwise the test's own Status
  // is passed through.
  if (!outcome) return Err(util::runtime::unrun_error(outcome.error(), "connection test task did not run to completion"));
  return std::move(*outcome);
}

}  // namespace statement::transactions
