#include "statement/statement.hpp"

#include "client/transport/transport.hpp"
#include "logging/log.hpp"
#include "reader/result_reader.hpp"
#include "statement/cancel_bound.hpp"
#include "statement/dispatch.hpp"
#include "statement/dml_count.hpp"
#include "statement/timeout.hpp"
#include "util/catch_all.hpp"

namespace statement::mutable_ {

namespace {

// Armed for one execution or submission: unless defused, its release cancels
// in the background the server statement that this execution recorded in the
// in-flight slot (the slot was emptied when the execution began).
class MidExecuteCancelGuard {
 public:
  MidExecuteCancelGuard(std::shared_ptr<session::SessionInner> session, std::shared_ptr<types::sea::InflightSlot> slot)
      : session_(std::move(session)), slot_(std::move(slot)) {}
  MidExecuteCancelGuard(const MidExecuteCancelGuard&) = delete;
  MidExecuteCancelGuard& operator=(const MidExecuteCancelGuard&) = delete;
  ~MidExecuteCancelGuard() {
    if (defused_) return;
    try {
      auto id = slot_->get();  // a copy: memory may be refused for it
      if (!id) return;
      session_->runtime.spawn_cleanup([transport = session_->transport, id = std::move(*id),
                                       held = session_->statement_cleanups.hold()](std::stop_token stop) {
        (void)transport->cancel_statement(id, stop);
      });
    } KERNEL_CATCH_ALL {
    }
  }
  // True when a cancel was asked for before the id arrived.
  bool observe(const std::string& statement_id) { return slot_->set(statement_id); }
  void defuse() { defused_ = true; }

 private:
  std::shared_ptr<session::SessionInner> session_;
  std::shared_ptr<types::sea::InflightSlot> slot_;
  bool defused_ = false;
};

}  // namespace

Result<bool> StatementCanceller::cancel(std::stop_token stop) const {
  auto request = slot_->request_cancel();
  logging::SpanGuard span(session_->span);
  if (request.kept) {
    logging::debug("statement cancel requested before the service named the statement; it is sent when the id "
                   "arrives");
    return false;
  }
  if (!request.send_now) {
    logging::debug("statement cancel requested, but nothing is executing; no-op");
    return false;
  }
  logging::debug("dispatching statement cancel RPC", {{"statement_id", *request.send_now}});
  KERNEL_RETURN_NOT_OK(session_->transport->cancel_statement(*request.send_now, stop));
  return true;
}

Statement::Statement(const session::Session& session) : session_(session.inner()) {}

Statement::~Statement() {
  if (prior_validity_) prior_validity_->invalidate();
}

Result<executed::ExecutedStatement> Statement::execute(std::stop_token stop) {
  return execute_with_timeout_mode(timeout::PollLimit{}, stop);
}

telemetry::statement::StatementTelemetry Statement::statement_telemetry(
    telemetry::models::OperationType operation) const {
  return session_->telemetry->statement_observer(telemetry::models::StatementType::SQL, operation);
}

Result<executed::ExecutedStatement> Statement::execute_with_timeout_mode(timeout::TimeoutMode mode,
                                                                         std::stop_token stop) {
  inflight_slot_->begin();
  auto telemetry = statement_telemetry(telemetry::models::OperationType::EXECUTE_STATEMENT);
  auto executed = execute_body(std::move(mode), telemetry, stop);
  // On success the result stream reports the statement; an abandoned
  // execution reports nothing.
  if (!executed && !stop.stop_requested()) telemetry.finalize(&executed.error());
  return executed;
}

Result<executed::ExecutedStatement> Statement::execute_body(timeout::TimeoutMode mode,
                                                            const telemetry::statement::StatementTelemetry& telemetry,
                                                            std::stop_token stop) {
  logging::SpanGuard span(session_->span);
  invalidate_prior();
  KERNEL_ASSIGN_OR_RETURN(auto dispatch,
                          prepare_for_dispatch(spec, sync_wait_timeout(session_->config.http.request_timeout)));
  MidExecuteCancelGuard guard(session_, inflight_slot_);
  dispatch.params.statement_id_slot = inflight_slot_;

  auto result = [&] {
    cancel_bound::CancelBound bound(*session_, inflight_slot_->cancel_requested_token(), stop);
    auto executed = session_->transport->execute_statement(session_->session_id, dispatch.sql, dispatch.params,
                                                           mode, bound.token());
    if (executed || !bound.expired() || stop.stop_requested()) return executed;
    // An error naming the statement is the end the service reported; the
    // grace ran out on the statement's close, which goes on in the background.
    if (executed.error().query_id) return executed;
    // The cancel was not confirmed in time, or the post naming the statement
    // is still held. The transport closes a statement it knows, and finishes
    // a held post in the background (cancelling and closing its statement).
    auto id = inflight_slot_->get();
    guard.defuse();
    auto cancelled = kernel_error::Error::new_(kernel_error::ErrorCode::Cancelled).message("Statement was canceled");
    if (id) {
      cancel_bound::warn_unconfirmed(*id);
      cancelled = std::move(cancelled).with_query_id(*id);
    }
    return Result<client::transport::ExecuteResult>(Err(std::move(cancelled)));
  }();
  if (!result) {
    if (!inflight_slot_->get()) reset_inflight_slot();  // no id will come
    if (timeout::is_client_query_timeout_error(result.error())) {
      // The clean-up cancels and closes it; no mid-execute cancel as well.
      guard.defuse();
      session_->dispatch_timeout_cleanup(result.error().query_id);
    } else if (result.error().code == kernel_error::ErrorCode::SqlError ||
               result.error().code == kernel_error::ErrorCode::InvalidStatementHandle ||
               (result.error().code == kernel_error::ErrorCode::Cancelled && !stop.stop_requested())) {
      // The service reported the statement failed, cancelled or closed: it runs no more.
      guard.defuse();
    }
    return Err(std::move(result).error());
  }
  telemetry.on_statement_submitted(result->statement_id);
  telemetry.on_result_metadata(static_cast<telemetry::models::ExecutionResultFormat>(result->result_format),
                               result->is_compressed);
  guard.observe(result->statement_id);
  guard.defuse();

  validity::ValidityFlag validity;
  auto closed = std::make_shared<std::atomic<bool>>(result->status.state == types::sea::StatementState::Closed);
  prior_statement_id_ = result->statement_id;
  prior_validity_ = validity;
  prior_closed_ = closed;

  KERNEL_ASSIGN_OR_RETURN(auto stream, result_stream::ResultStream::from_reader(std::move(result->reader), stop));
  stream.attach_telemetry(telemetry.observer());
  auto status = std::move(result->status);
  if (!status.num_modified_rows) {
    KERNEL_ASSIGN_OR_RETURN(status.num_modified_rows, dml_count::read_dml_affected_rows(stream, stop));
  }
  return executed::ExecutedStatement(std::move(status), std::move(result->statement_id), std::move(stream), session_,
                                     std::move(validity), std::move(closed));
}

Result<executed_async::ExecutedAsyncStatement> Statement::submit(std::stop_token stop) {
  inflight_slot_->begin();
  auto telemetry = statement_telemetry(telemetry::models::OperationType::EXECUTE_STATEMENT_ASYNC);
  auto submitted = submit_body(telemetry, stop);
  if (!submitted && !stop.stop_requested()) telemetry.finalize(&submitted.error());
  return submitted;
}

Result<executed_async::ExecutedAsyncStatement> Statement::submit_body(
    const telemetry::statement::StatementTelemetry& telemetry, std::stop_token stop) {
  logging::SpanGuard span(session_->span);
  invalidate_prior();
  KERNEL_ASSIGN_OR_RETURN(auto dispatch, prepare_for_dispatch(spec, "0s"));
  // The slot is not handed to the transport: an abandoned submit cancels nothing.
  MidExecuteCancelGuard guard(session_, inflight_slot_);
  auto posted = session_->transport->submit_statement(session_->session_id, dispatch.sql, dispatch.params, stop);
  if (!posted) {
    reset_inflight_slot();  // no id will come
    return Err(std::move(posted).error());
  }
  auto& response = *posted;
  telemetry.on_statement_submitted(response.statement_id);
  client::transport::record_statement_id(*session_->transport, *inflight_slot_, response, stop);
  guard.defuse();

  validity::ValidityFlag validity;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  prior_statement_id_ = response.statement_id;
  prior_validity_ = validity;
  prior_closed_ = closed;
  return executed_async::ExecutedAsyncStatement::new_owned(session_, std::move(response.statement_id),
                                                           std::move(validity), std::move(closed), inflight_slot_,
                                                           std::move(response.status), telemetry);
}

void Statement::close() {
  logging::SpanGuard span(session_->span);
  invalidate_prior();
}

void Statement::invalidate_prior() {
  if (auto validity = std::exchange(prior_validity_, std::nullopt)) validity->invalidate();
  bool already_closed = false;
  if (auto closed = std::exchange(prior_closed_, nullptr)) already_closed = closed->exchange(true);
  auto id = std::exchange(prior_statement_id_, std::nullopt);
  if (!id || already_closed) return;
  executed::spawn_close_statement(*session_, *id,
                                  "auto-close of prior statement failed; will be reclaimed by session close");
}

}  // namespace statement::mutable_
