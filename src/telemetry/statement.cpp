/*
 * Builds the observers behind StatementTelemetry handles. One records a StatementTelemetryState
 * under a mutex and, on the first finalize, hands a copy to its connection; the other ignores
 * every call. The recording observer starts its clock when it is constructed. Result-ready latency
 * runs from that start to the first batch, consumption latency from the first batch to
 * record_result_consumed, and the reported latency from the start to finalize. Calls may arrive
 * from any thread in any order, and changes made after finalize are never reported.
 */
#include "telemetry/statement.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "telemetry/runtime.hpp"

namespace telemetry::statement {

namespace {

using Clock = std::chrono::steady_clock;

// Every recorder takes mutex_, so the state stays consistent across threads; finalized_ is atomic
// because it is checked before the lock is taken.
class TelemetryObserver final : public StatementOperationObserver {
 public:
  TelemetryObserver(std::shared_ptr<runtime::ConnectionTelemetry> connection, models::StatementType statement_type,
                    models::OperationType operation_type)
      : connection_(std::move(connection)) {
    state_.statement_type = statement_type;
    state_.operation_type = operation_type;
  }

  void on_statement_submitted(const std::string& statement_id) override {
    std::lock_guard lock(mutex_);
    state_.statement_id = statement_id;
  }

  void on_result_metadata(models::ExecutionResultFormat format, bool compressed) override {
    std::lock_guard lock(mutex_);
    state_.result_format = format;
    state_.compressed = compressed;
  }

  void record_poll(std::chrono::nanoseconds latency) override {
    std::lock_guard lock(mutex_);
    // Saturates rather than overflowing: at 2147483647 polls the count stays put while
    // total_poll_latency still grows.
    if (state_.poll_count < std::numeric_limits<std::int32_t>::max()) ++state_.poll_count;
    state_.total_poll_latency += latency;
  }

  void record_result_batch(const arrow::RecordBatch&) override {
    // The time is read before the lock is taken, so time spent waiting on the lock does not count
    // toward the first batch's latency.
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // A later batch returns here, so both the result-ready latency and first_batch_ keep the
    // values from the first batch.
    if (state_.result_ready_latency) return;
    state_.result_ready_latency = now - start_;
    first_batch_ = now;
  }

  void record_result_consumed() override {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // With no batch seen, consumption is reported as zero instead of being left unset.
    state_.result_consumption_latency =
        first_batch_ ? std::chrono::nanoseconds(now - *first_batch_) : std::chrono::nanoseconds(0);
  }

  void record_chunk_metrics(const ChunkMetrics& metrics) override {
    std::lock_guard lock(mutex_);
    state_.chunk_metrics = metrics;
  }

  void finalize(const kernel_error::Error* error) override {
    // Only the first caller gets past this, even when several call at once; later calls, with or
    // without an error, are dropped.
    if (finalized_.exchange(true)) return;
    StatementTelemetryState state;
    std::chrono::nanoseconds latency;
    {
      std::lock_guard lock(mutex_);
      // The state is copied and timed under the lock, then emitted outside it, so the connection
      // never runs while mutex_ is held.
      state = state_;
      latency = Clock::now() - start_;
    }
    // When no id was submitted, the error's query id becomes the reported statement id, for
    // example when submission itself failed.
    if (!state.statement_id && error && error->query_id) state.statement_id = error->query_id;
    connection_->emit_statement_operation(std::move(state), latency, error);
  }

 private:
  const std::shared_ptr<runtime::ConnectionTelemetry> connection_;
  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  StatementTelemetryState state_;
  std::optional<Clock::time_point> first_batch_;
  std::atomic<bool> finalized_{false};
};

class NoOpObserver final : public StatementOperationObserver {
 public:
  void on_statement_submitted(const std::string&) override {}
  void on_result_metadata(models::ExecutionResultFormat, bool) override {}
  void record_poll(std::chrono::nanoseconds) override {}
  void record_result_batch(const arrow::RecordBatch&) override {}
  void record_result_consumed() override {}
  void record_chunk_metrics(const ChunkMetrics&) override {}
  void finalize(const kernel_error::Error*) override {}
};

}  // namespace

StatementTelemetry StatementTelemetry::create(std::shared_ptr<runtime::ConnectionTelemetry> connection,
                                              models::StatementType statement_type,
                                              models::OperationType operation_type) {
  return StatementTelemetry(std::make_shared<TelemetryObserver>(std::move(connection), statement_type, operation_type));
}

StatementTelemetry StatementTelemetry::noop() {
  // Never destroyed: handles may still be made while the process exits.
  static const auto* shared = new std::shared_ptr<StatementOperationObserver>(std::make_shared<NoOpObserver>());
  // Each noop handle copies the one shared pointer, so all of them share a single observer.
  return StatementTelemetry(*shared);
}

}  // namespace telemetry::statement
