/*
 * Implements the asynchronous handle. status() asks the service once; await_result() polls until a
 * terminal state or poll_timeout; both fetch paths end in materialise_result, which opens the
 * completed result as a stream, fills in a missing modified-row count from it and hands telemetry
 * over to the stream. Const methods share mutable state: the latest raw status under Latest's
 * mutex, the closed flag and the handoff flag. Owned handles cancel abandoned waits and close on
 * release. Attached handles start with closed set, so they never close, and pass true as the
 * second argument of every status and fetch request.
 */
#include "statement/executed_async.hpp"

#include <chrono>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "reader/result_reader.hpp"
#include "session/session.hpp"
#include "statement/cancel_bound.hpp"
#include "statement/dml_count.hpp"
#include "statement/executed.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "util/catch_all.hpp"

namespace statement::executed_async {

namespace {

using kernel_error::Error;
using kernel_error::ErrorCode;
using types::sea::StatementState;

// Cancels the statement in the background unless the wait reached an outcome.
class AwaitResultCancelGuard {
 public:
  // Built only for owned handles, so attached handles never cancel.
  AwaitResultCancelGuard(std::string statement_id, std::shared_ptr<session::SessionInner> session)
      : statement_id_(std::move(statement_id)), session_(std::move(session)) {}
  AwaitResultCancelGuard(const AwaitResultCancelGuard&) = delete;
  AwaitResultCancelGuard& operator=(const AwaitResultCancelGuard&) = delete;
  // Runs on every exit from await_result_impl that did not defuse it: time limit, failed request,
  // invalidation or abandoned sleep.
  ~AwaitResultCancelGuard() {
    if (defused_) return;
    // The cancel is queued on the cleanup runtime so the destructor never blocks on the network,
    // and any exception from queuing is swallowed.
    try {
      session_->runtime.spawn_cleanup([transport = session_->transport, id = statement_id_,
                                       held = session_->statement_cleanups.hold()](std::stop_token stop) {
        auto cancelled = transport->cancel_statement(id, stop);
        if (!cancelled)
          logging::warn("fire-and-forget cancel_statement on await_result drop failed",
                        {{"statement_id", id}, {"error", cancelled.error().to_string()}});
      });
    } KERNEL_CATCH_ALL {
    }
  }
  void defuse() { defused_ = true; }

 private:
  std::string statement_id_;
  std::shared_ptr<session::SessionInner> session_;
  bool defused_ = false;
};

// Used when the poll sleep is stopped by the caller's stop rather than by the expired cancel
// bound.
Error abandoned() { return Error::new_(ErrorCode::Cancelled).message("request cancelled"); }

}  // namespace

// Each state except Failed maps one to one and carries no error.
StatementStatus StatementStatus::from_sea_response(const client::transport::ExecuteResponse& response) {
  const auto& status = response.status;
  switch (status.state) {
    case StatementState::Pending: return {Kind::Pending, std::nullopt};
    case StatementState::Running: return {Kind::Running, std::nullopt};
    case StatementState::Succeeded: return {Kind::Succeeded, std::nullopt};
    case StatementState::Canceled: return {Kind::Canceled, std::nullopt};
    case StatementState::Closed: return {Kind::Closed, std::nullopt};
    case StatementState::Failed: break;
  }
  // SQL state comes from the status when it is exactly five characters; otherwise it is searched
  // for in the message. For example, "42P01" is used as is, while "42P0" is ignored and the
  // message is searched instead.
  std::optional<std::string> message;
  if (status.error && status.error->message) message = status.error->message;
  Error error = Error::new_(ErrorCode::SqlError).message(message ? *message : "Unknown error");
  error = std::move(error).with_query_id(response.statement_id);
  if (status.sql_state && status.sql_state->size() == 5)
    error = std::move(error).with_sql_state(*status.sql_state);
  else if (message)
    if (auto found = kernel_error::extract_sqlstate_from_message(*message)) error = std::move(error).with_sql_state(*found);
  // An empty error code is treated as absent.
  if (status.error && status.error->error_code && !status.error->error_code->empty())
    error = std::move(error).with_error_code(*status.error->error_code);
  // The status's extended details ride on the error, as in cancelled_error.
  return {Kind::Failed, kernel_error::carry_extended_status(std::move(error), status)};
}

ExecutedAsyncStatement::ExecutedAsyncStatement(std::shared_ptr<session::SessionInner> session,
                                               std::string statement_id, validity::ValidityFlag validity,
                                               validity::ClosedFlag closed,
                                               std::shared_ptr<types::sea::InflightSlot> slot,
                                               types::sea::StatementStatus initial, bool owned,
                                               telemetry::statement::StatementTelemetry telemetry)
    : statement_id_(std::move(statement_id)),
      session_(std::move(session)),
      validity_(std::move(validity)),
      closed_(std::move(closed)),
      slot_(std::move(slot)),
      latest_(std::make_unique<Latest>()),
      owned_(owned),
      telemetry_(std::move(telemetry)) {
  // Latest lives on the heap because its mutex and atomic cannot move, while the defaulted move
  // constructor can move the unique_ptr.
  latest_->status = std::move(initial);
}

ExecutedAsyncStatement ExecutedAsyncStatement::new_owned(std::shared_ptr<session::SessionInner> session,
                                                         std::string statement_id, validity::ValidityFlag validity,
                                                         validity::ClosedFlag closed,
                                                         std::shared_ptr<types::sea::InflightSlot> slot,
                                                         types::sea::StatementStatus initial,
                                                         telemetry::statement::StatementTelemetry telemetry) {
  return ExecutedAsyncStatement(std::move(session), std::move(statement_id), std::move(validity), std::move(closed),
                                std::move(slot), std::move(initial), true, std::move(telemetry));
}

ExecutedAsyncStatement ExecutedAsyncStatement::new_attached(std::shared_ptr<session::SessionInner> session,
                                                            std::string statement_id,
                                                            types::sea::StatementStatus initial) {
  // A fresh flag that already reads true means neither the destructor nor close_server_statement
  // ever sends a close. There is also no slot and no telemetry.
  return ExecutedAsyncStatement(std::move(session), std::move(statement_id), validity::ValidityFlag(),
                                std::make_shared<std::atomic<bool>>(true), nullptr, std::move(initial), false,
                                telemetry::statement::StatementTelemetry::noop());
}

ExecutedAsyncStatement::~ExecutedAsyncStatement() {
  // A moved-from handle owns nothing.
  if (!session_) return;
  try {
    // Telemetry is finalized here only if no result stream took over reporting.
    if (!latest_->telemetry_handed_off.load()) telemetry_.finalize();
  } KERNEL_CATCH_ALL {
    // Out of memory for the report: the statement goes without telemetry.
  }
  // The flag may be shared with the parent statement, so a close already claimed elsewhere is not
  // repeated.
  if (closed_->exchange(true)) return;
  executed::spawn_close_statement(*session_, statement_id_,
                                  "fire-and-forget close_statement on ExecutedAsyncStatement::Drop failed; server-side "
                                  "resource reclaimed when the session closes");
}

Result<client::transport::ExecuteResponse> ExecutedAsyncStatement::request_status(std::stop_token stop) const {
  const auto started = std::chrono::steady_clock::now();
  // Only successful requests are timed into telemetry.
  auto response = session_->transport->statement_status(statement_id_, !owned_, stop);
  if (response) telemetry_.record_poll(std::chrono::steady_clock::now() - started);
  return response;
}

Result<StatementStatus> ExecutedAsyncStatement::status(std::stop_token stop) const {
  return reported(status_impl(stop), stop);
}

Result<StatementStatus> ExecutedAsyncStatement::status_impl(std::stop_token stop) const {
  logging::SpanGuard span(session_->span);
  KERNEL_RETURN_NOT_OK(validity_.check());
  KERNEL_ASSIGN_OR_RETURN(auto response, request_status(stop));
  // The raw status is stored before conversion, so num_modified_rows and cancelled_error use the
  // newest answer.
  record_latest_status(response.status);
  auto converted = StatementStatus::from_sea_response(response);
  // Failed and Canceled are successes of status(), but telemetry still receives them as the
  // statement's outcome. from_sea_response always sets error for Failed.
  if (converted.kind == StatementStatus::Kind::Failed) telemetry_.finalize(&*converted.error);
  if (converted.kind == StatementStatus::Kind::Canceled) {
    auto cancelled = cancelled_error(statement_id_, response.status);
    telemetry_.finalize(&cancelled);
  }
  return converted;
}

Result<result_stream::ResultStream> ExecutedAsyncStatement::await_result(std::stop_token stop) const {
  return reported(await_result_impl(stop), stop);
}

Result<result_stream::ResultStream> ExecutedAsyncStatement::await_result_impl(std::stop_token stop) const {
  logging::SpanGuard span(session_->span);
  KERNEL_RETURN_NOT_OK(validity_.check());
  const auto config = session_->transport->poll_config();
  // poll_timeout counts from here and includes the sleeps.
  const auto started = std::chrono::steady_clock::now();
  std::optional<AwaitResultCancelGuard> guard;
  if (owned_) guard.emplace(statement_id_, session_);
  auto defuse = [&] {
    if (guard) guard->defuse();
  };
  // The polling ends a short while after a cancel was asked for, confirmed or not.
  cancel_bound::CancelBound bound(*session_, slot_ ? slot_->cancel_requested_token() : std::stop_token(), stop);
  // Reached once a requested cancel went unanswered past the bound. The cancel was already sent,
  // so the guard is defused. Whoever claims the closed flag first does the close via
  // close_unconfirmed, and the error describes the last recorded status.
  auto unconfirmed = [&] {
    defuse();
    if (!closed_->exchange(true)) cancel_bound::close_unconfirmed(*session_, statement_id_);
    std::lock_guard lock(latest_->mutex);
    return Err(cancelled_error(statement_id_, latest_->status));
  };
  for (;;) {
    // Checked every round, so a re-executed parent ends the wait; the guard then cancels this
    // statement.
    KERNEL_RETURN_NOT_OK(validity_.check());
    auto response = request_status(bound.token());
    // After the bound expires, a failed request counts as a cancel outcome. Otherwise the error is
    // returned and the guard cancels.
    if (!response) return bound.expired() ? unconfirmed() : Err(std::move(response).error());
    record_latest_status(response->status);
    auto state = StatementStatus::from_sea_response(*response);
    switch (state.kind) {
      case StatementStatus::Kind::Pending:
      case StatementStatus::Kind::Running:
        // For example, with poll_timeout 60 s, a Running answer received at 61 s ends the wait
        // with a timeout, and the guard then cancels.
        if (std::chrono::steady_clock::now() - started > config.poll_timeout)
          return Err(Error::timeout()
                         .format("Statement {} did not reach a terminal state within {}", statement_id_,
                                 util::text::debug_duration(config.poll_timeout))
                         .with_query_id(statement_id_));
        // The sleep returns false when the bound's token is stopped, either by the caller or by
        // the bound.
        if (!util::runtime::sleep_for(config.poll_interval, bound.token()))
          return bound.expired() ? unconfirmed() : Err(abandoned());
        break;
      case StatementStatus::Kind::Failed:
        defuse();
        return Err(std::move(*state.error));
      case StatementStatus::Kind::Canceled:
        defuse();
        return Err(cancelled_error(statement_id_, response->status));
      case StatementStatus::Kind::Succeeded:
      case StatementStatus::Kind::Closed:
        defuse();
        // The fetch gets the caller's stop token, not the bound's.
        return materialise_result(stop);
    }
  }
}

Result<result_stream::ResultStream> ExecutedAsyncStatement::fetch_result(std::stop_token stop) const {
  logging::SpanGuard span(session_->span);
  auto valid = validity_.check();
  // A validity failure and a fetch failure are both reported to telemetry.
  return reported(valid ? materialise_result(stop) : Err(std::move(valid).error()), stop);
}

Result<result_stream::ResultStream> ExecutedAsyncStatement::materialise_result(std::stop_token stop) const {
  logging::SpanGuard span(session_->span);
  // An empty value from fetch_completed_result means the statement is not terminal yet.
  auto completed = session_->transport->fetch_completed_result(statement_id_, !owned_, stop);
  if (!completed) {
    // The service closed the statement before its result was read: nothing is left to close.
    if (completed.error().code == ErrorCode::InvalidStatementHandle) closed_->store(true);
    return Err(std::move(completed).error());
  }
  auto& fetched = *completed;
  // The extra status request only names the state in the message. If it fails, or returns another
  // state, the message says "non-terminal".
  if (!fetched) {
    std::string_view name = "non-terminal";
    if (auto named = session_->transport->statement_status(statement_id_, !owned_, stop)) {
      if (named->status.state == StatementState::Pending) name = "Pending";
      if (named->status.state == StatementState::Running) name = "Running";
    }
    return Err(Error::invalid_argument().format(
        "Statement {} is not terminal yet (status: {}); call await_result() to block until done, or poll status() "
        "and re-call fetch_result() once it reports Succeeded / Closed",
        statement_id_, name));
  }
  telemetry_.on_result_metadata(static_cast<telemetry::models::ExecutionResultFormat>(fetched->result_format),
                                fetched->is_compressed);
  // A CLOSED statement needs no close of its own.
  if (fetched->status.state == StatementState::Closed) closed_->store(true);
  KERNEL_ASSIGN_OR_RETURN(auto stream, result_stream::ResultStream::from_reader(std::move(fetched->reader), stop));
  stream.attach_telemetry(telemetry_.observer());
  // The result is read for a count only when the service left the count out. The peeked batch
  // stays in the stream.
  if (!num_modified_rows()) {
    KERNEL_ASSIGN_OR_RETURN(auto count, dml_count::read_dml_affected_rows(stream, stop));
    if (count) {
      std::lock_guard lock(latest_->mutex);
      latest_->status.num_modified_rows = *count;
    }
  }
  // Set only after the stream is built, so any failure above leaves reporting with this handle.
  latest_->telemetry_handed_off.store(true);
  return stream;
}

Status ExecutedAsyncStatement::cancel(std::stop_token stop) const {
  logging::SpanGuard span(session_->span);
  KERNEL_RETURN_NOT_OK(validity_.check());
  if (!owned_)
    return Err(Error::invalid_argument().message(
        "cancel() is not permitted on an attached (read-only) ExecutedAsyncStatement; the statement is owned by "
        "whoever submitted it"));
  // The slot is marked before the request is sent, so a concurrent await_result starts its bound
  // while the cancel request is still in flight.
  if (slot_) slot_->cancel_requested();
  return session_->transport->cancel_statement(statement_id_, stop);
}

Status ExecutedAsyncStatement::close(std::stop_token stop) const {
  // Telemetry is finalized even when the close then fails.
  telemetry_.finalize();
  logging::SpanGuard span(session_->span);
  return close_server_statement(stop);
}

Status ExecutedAsyncStatement::close_server_statement(std::stop_token stop) const {
  // As in the synchronous handle, the flag is set only after success, so the destructor can retry
  // a failed close.
  if (closed_->load()) return {};
  KERNEL_RETURN_NOT_OK(session_->transport->close_statement(statement_id_, stop));
  closed_->store(true);
  return {};
}

std::optional<std::int64_t> ExecutedAsyncStatement::num_modified_rows() const {
  std::lock_guard lock(latest_->mutex);
  return latest_->status.num_modified_rows;
}

void ExecutedAsyncStatement::record_latest_status(types::sea::StatementStatus status) const {
  std::lock_guard lock(latest_->mutex);
  latest_->status = std::move(status);
}

Error ExecutedAsyncStatement::cancelled_error(std::string_view statement_id, const types::sea::StatementStatus& status) {
  return kernel_error::carry_extended_status(Error::new_(ErrorCode::Cancelled)
                                                 .format("Statement {} was cancelled", statement_id)
                                                 .with_query_id(statement_id),
                                             status);
}

Result<ExecutedAsyncStatement> attach_async_statement(const session::Session& session, std::string statement_id,
                                                      std::stop_token stop) {
  const auto& inner = session.inner();
  logging::SpanGuard span(inner->span);
  // Asked with true as the second argument, the same value an attached handle sends on its later
  // requests.
  auto response = inner->transport->statement_status(statement_id, true, stop);
  if (!response) return Err(std::move(response).error().with_query_id(statement_id));
  // Pending, failed and already-closed statements all attach alike.
  return ExecutedAsyncStatement::new_attached(inner, std::move(statement_id), std::move(response->status));
}

}  // namespace statement::executed_async
