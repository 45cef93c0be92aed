/*
 * Implements the synchronous handle. Batches come from the owned result stream, and the closed
 * flag shared with the parent decides who sends the one close: an explicit close(), reaching the
 * end of the stream, or destruction. Background closes go through spawn_close_statement, which
 * queues the request on the session's cleanup runtime and returns without waiting for it.
 */
#include "statement/executed.hpp"

#include "logging/log.hpp"
#include "session/session.hpp"
#include "util/catch_all.hpp"

namespace statement::executed {

ExecutedStatement::ExecutedStatement(types::sea::StatementStatus status, std::string statement_id,
                                     result_stream::ResultStream stream,
                                     std::shared_ptr<session::SessionInner> session, validity::ValidityFlag validity,
                                     validity::ClosedFlag closed)
    : status_(std::move(status)),
      statement_id_(std::move(statement_id)),
      stream_(std::move(stream)),
      session_(std::move(session)),
      validity_(std::move(validity)),
      closed_(std::move(closed)) {}

ExecutedStatement::~ExecutedStatement() {
  // A moved-from handle has no session and nothing to release.
  if (!session_) return;
  if (!closed_->load()) stream_.stop_reading();  // no request may follow the close
  spawn_close_if_open();
}

Result<result_stream::ResultBatch> ExecutedStatement::next_batch(std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto batch, stream_.next_batch(stop));
  // A null batch means the result is drained, so the server statement is no longer needed.
  if (!batch) spawn_close_if_open();
  return batch;
}

Status ExecutedStatement::close(std::stop_token stop) {
  // The reader's prefetch and downloads end before the statement does.
  stream_.stop_reading();
  logging::SpanGuard span(session_->span);
  return close_server_statement(stop);
}

Status ExecutedStatement::close_server_statement(std::stop_token stop) {
  // The flag is stored only after the server accepts the close. A failed close therefore leaves it
  // false, and the destructor's spawn_close_if_open tries once more.
  if (closed_->load()) return {};
  KERNEL_RETURN_NOT_OK(session_->transport->close_statement(statement_id_, stop));
  closed_->store(true);
  return {};
}

void ExecutedStatement::spawn_close_if_open() {
  // exchange both tests and claims the close. Of concurrent callers, only the first one sees false
  // and spawns a close.
  if (closed_->exchange(true)) return;
  spawn_close_statement(*session_, statement_id_,
                        "fire-and-forget close_statement failed; server-side resource reclaimed when the session closes");
}

Status ExecutedStatement::cancel(std::stop_token stop) const {
  logging::SpanGuard span(session_->span);
  KERNEL_RETURN_NOT_OK(validity_.check());
  return session_->transport->cancel_statement(statement_id_, stop);
}

void spawn_close_statement(const session::SessionInner& session, const std::string& statement_id,
                           std::string_view failure_warning) {
  // Queuing the task may throw, for example on allocation; a release must not propagate that.
  try {
    // The task copies the transport pointer and the id so it does not depend on this handle or the
    // session object. The hold from statement_cleanups lives as long as the task.
    session.runtime.spawn_cleanup([transport = session.transport, id = statement_id, failure_warning,
                                   held = session.statement_cleanups.hold()](std::stop_token stop) {
      auto closed = transport->close_statement(id, stop);
      if (!closed)
        logging::warn(std::string(failure_warning), {{"statement_id", id}, {"error", closed.error().to_string()}});
    });
  } KERNEL_CATCH_ALL {
    // Nothing may escape a release; the server reclaims the statement with the session.
  }
}

}  // namespace statement::executed
