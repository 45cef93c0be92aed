#pragma once
// The handle of a statement submitted without waiting (owned: may cancel it,
// cancels it when a wait is abandoned, closes it on release) or re-attached
// by id from any session (attached: read-only, never cancels or closes).
// Every operation may run from several threads at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/transport/records.hpp"
#include "result_stream/result_stream.hpp"
#include "statement/validity.hpp"
#include "telemetry/statement.hpp"
#include "types/sea/execute_params.hpp"
#include "types/sea/statement_status.hpp"
#include "util/result.hpp"

namespace session {
class Session;
class SessionInner;
}  // namespace session

namespace statement::executed_async {

// The kernel's view of a statement's state; Failed carries the error.
struct StatementStatus {
  enum class Kind { Pending, Running, Succeeded, Failed, Canceled, Closed };
  Kind kind = Kind::Pending;
  std::optional<kernel_error::Error> error;  // only for Failed

  static StatementStatus from_sea_response(const client::transport::ExecuteResponse& response);
};

class ExecutedAsyncStatement {
 public:
  // `slot`: the parent statement's in-flight slot, which tells when a cancel
  // was sent (through the handle or the statement's canceller).
  static ExecutedAsyncStatement new_owned(std::shared_ptr<session::SessionInner> session, std::string statement_id,
                                          validity::ValidityFlag validity, validity::ClosedFlag closed,
                                          std::shared_ptr<types::sea::InflightSlot> slot,
                                          types::sea::StatementStatus initial,
                                          telemetry::statement::StatementTelemetry telemetry =
                                              telemetry::statement::StatementTelemetry::noop());
  static ExecutedAsyncStatement new_attached(std::shared_ptr<session::SessionInner> session,
                                             std::string statement_id, types::sea::StatementStatus initial);
  ExecutedAsyncStatement(ExecutedAsyncStatement&&) noexcept = default;
  ExecutedAsyncStatement& operator=(ExecutedAsyncStatement&&) = delete;
  // Reports the statement unless a result stream took that over. Owned:
  // closes the statement in the background unless it is closed.
  ~ExecutedAsyncStatement();

  const std::string& statement_id() const { return statement_id_; }
  bool owned() const { return owned_; }

  // One status request; Failed and Canceled are successes here.
  Result<StatementStatus> status(std::stop_token stop = {}) const;
  // Polls until the statement ends, then gives its result. An owned handle
  // whose wait ends without an outcome (abandoned, time limit, failed
  // request, invalidated) cancels the statement in the background.
  Result<result_stream::ResultStream> await_result(std::stop_token stop = {}) const;
  // The result of a finished statement; InvalidArgument while it runs.
  Result<result_stream::ResultStream> fetch_result(std::stop_token stop = {}) const;
  Result<result_stream::ResultStream> materialise_result(std::stop_token stop = {}) const;

  // Refused for attached handles and after the parent statement ran again.
  // An await_result under way then ends Cancelled within the transport's
  // cancel grace, confirmed or not.
  Status cancel(std::stop_token stop = {}) const;
  Status close(std::stop_token stop = {}) const;
  Status close_server_statement(std::stop_token stop = {}) const;

  std::optional<std::int64_t> num_modified_rows() const;
  void record_latest_status(types::sea::StatementStatus status) const;
  // Cancelled "Statement {} was cancelled", with the status's extended texts.
  static kernel_error::Error cancelled_error(std::string_view statement_id, const types::sea::StatementStatus& status);

 private:
  struct Latest {
    std::mutex mutex;
    types::sea::StatementStatus status;
    // A result stream reports the statement from now on.
    std::atomic<bool> telemetry_handed_off{false};
  };
  ExecutedAsyncStatement(std::shared_ptr<session::SessionInner> session, std::string statement_id,
                         validity::ValidityFlag validity, validity::ClosedFlag closed,
                         std::shared_ptr<types::sea::InflightSlot> slot, types::sea::StatementStatus initial,
                         bool owned, telemetry::statement::StatementTelemetry telemetry);
  // One status request, timed for telemetry.
  Result<client::transport::ExecuteResponse> request_status(std::stop_token stop) const;
  Result<StatementStatus> status_impl(std::stop_token stop) const;
  Result<result_stream::ResultStream> await_result_impl(std::stop_token stop) const;
  // Reports a failed operation's error to telemetry first, unless the caller
  // abandoned the operation.
  template <typename T>
  T reported(T outcome, const std::stop_token& stop) const {
    if (!outcome && !stop.stop_requested()) telemetry_.finalize(&outcome.error());
    return outcome;
  }

  std::string statement_id_;
  std::shared_ptr<session::SessionInner> session_;  // null once moved from
  validity::ValidityFlag validity_;
  validity::ClosedFlag closed_;
  std::shared_ptr<types::sea::InflightSlot> slot_;  // null for attached handles
  std::unique_ptr<Latest> latest_;
  bool owned_;
  telemetry::statement::StatementTelemetry telemetry_;
};

// A read-only handle on a statement by its id, from one status request. A
// failure carries the id as its query id. The state is not examined.
Result<ExecutedAsyncStatement> attach_async_statement(const session::Session& session, std::string statement_id,
                                                      std::stop_token stop = {});

}  // namespace statement::executed_async
