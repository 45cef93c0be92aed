#pragma once
// The caller's reusable statement on an open session. Each execution replaces
// the previous one: its handle is invalidated and its server statement closed
// in the background. A canceller made from the statement cancels the running
// execution from another thread; an execution abandoned through its `stop`
// cancels its own server statement in the background.
//
//   statement::mutable_::Statement stmt(session);
//   stmt.spec.sql("SELECT 1");
//   auto executed = stmt.execute();
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "session/session.hpp"
#include "statement/executed.hpp"
#include "statement/executed_async.hpp"
#include "statement/spec.hpp"
#include "statement/timeout_mode.hpp"
#include "statement/validity.hpp"
#include "telemetry/statement.hpp"
#include "types/sea/execute_params.hpp"
#include "util/result.hpp"

namespace statement::mutable_ {

// Cancels whatever server statement the statement's last execution recorded,
// or the one the running execution is about to record.
// Stays usable after the statement is gone; safe from any thread.
class StatementCanceller {
 public:
  StatementCanceller(std::shared_ptr<session::SessionInner> session, std::shared_ptr<types::sea::InflightSlot> slot)
      : session_(std::move(session)), slot_(std::move(slot)) {}

  std::optional<std::string> statement_id() const { return slot_->get(); }
  // True when a cancel was sent now and accepted. False when nothing executes,
  // or when the execution's id has not arrived yet: the cancel is then kept
  // and sent when the answer naming the statement reports it still running.
  // The execution ends within the transport's cancel grace of this call: with
  // the outcome the service reports by then for a statement that had already
  // ended (its work was done), else Cancelled, whether or not the service
  // ever reports the statement cancelled or names it.
  Result<bool> cancel(std::stop_token stop = {}) const;

 private:
  std::shared_ptr<session::SessionInner> session_;
  std::shared_ptr<types::sea::InflightSlot> slot_;
};

// Used by one caller at a time; only the canceller is shared with other threads.
class Statement {
 public:
  // `session` must be open.
  explicit Statement(const session::Session& session);
  // Invalidates the last handle; its own release closes its statement.
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // With the transport's own polling limit.
  Result<executed::ExecutedStatement> execute(std::stop_token stop = {});
  Result<executed::ExecutedStatement> execute_with_timeout_mode(timeout::TimeoutMode mode, std::stop_token stop = {});
  // Posts without waiting ("0s", "CONTINUE") and hands back the first answer.
  Result<executed_async::ExecutedAsyncStatement> submit(std::stop_token stop = {});
  // Invalidates the last handle and closes its statement in the background.
  void close();

  StatementCanceller canceller() const { return StatementCanceller(session_, inflight_slot_); }
  void reset_inflight_slot() { inflight_slot_->clear(); }

  spec::StatementSpec spec;

 private:
  void invalidate_prior();
  // An observer of a SQL statement with this operation type.
  telemetry::statement::StatementTelemetry statement_telemetry(telemetry::models::OperationType operation) const;
  Result<executed::ExecutedStatement> execute_body(timeout::TimeoutMode mode,
                                                   const telemetry::statement::StatementTelemetry& telemetry,
                                                   std::stop_token stop);
  Result<executed_async::ExecutedAsyncStatement> submit_body(const telemetry::statement::StatementTelemetry& telemetry,
                                                             std::stop_token stop);

  std::shared_ptr<session::SessionInner> session_;
  std::shared_ptr<types::sea::InflightSlot> inflight_slot_ = std::make_shared<types::sea::InflightSlot>();
  std::optional<std::string> prior_statement_id_;
  std::optional<validity::ValidityFlag> prior_validity_;
  validity::ClosedFlag prior_closed_;
};

}  // namespace statement::mutable_
