#pragma once
// The statement observer: follows one statement, asynchronous submission or
// metadata call and reports it as one statement event when it is finalized.
// Handles are cheap to copy and shared across threads; no operation fails or
// touches the network.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <arrow/type_fwd.h>

#include "kernel_error/error.hpp"
#include "reader/result_reader.hpp"
#include "telemetry/models.hpp"

namespace telemetry::runtime { class ConnectionTelemetry; }

namespace telemetry::statement {

// What a result reader reports about the chunks it read.
using ChunkMetrics = reader::ChunkMetrics;

// What an observer gathers about one statement.
struct StatementTelemetryState {
  std::optional<std::int64_t> retry_count{};  // nothing sets it
  std::optional<std::string> statement_id{};
  std::optional<ChunkMetrics> chunk_metrics{};
  std::chrono::nanoseconds total_poll_latency{0};
  std::optional<std::chrono::nanoseconds> result_ready_latency{};
  std::optional<std::chrono::nanoseconds> result_consumption_latency{};
  std::int32_t poll_count = 0;
  bool is_internal_call = false;
  std::optional<bool> compressed{};
  models::StatementType statement_type = models::StatementType::TYPE_UNSPECIFIED;
  std::optional<models::ExecutionResultFormat> result_format{};
  models::OperationType operation_type = models::OperationType::TYPE_UNSPECIFIED;

  bool operator==(const StatementTelemetryState&) const = default;
};

class StatementOperationObserver {
 public:
  virtual ~StatementOperationObserver() = default;

  virtual void on_statement_submitted(const std::string& statement_id) = 0;
  virtual void on_result_metadata(models::ExecutionResultFormat format, bool compressed) = 0;
  // The duration of one status request.
  virtual void record_poll(std::chrono::nanoseconds latency) = 0;
  // Only the first batch of a statement counts; the batch is not read.
  virtual void record_result_batch(const arrow::RecordBatch& batch) = 0;
  virtual void record_result_consumed() = 0;
  virtual void record_chunk_metrics(const ChunkMetrics& metrics) = 0;
  // Reports the statement; only the first call counts.
  virtual void finalize(const kernel_error::Error* error) = 0;
};

// A shared handle on one observer; copies share it.
class StatementTelemetry {
 public:
  // A real observer reporting through `connection`, started now.
  static StatementTelemetry create(std::shared_ptr<runtime::ConnectionTelemetry> connection,
                                   models::StatementType statement_type, models::OperationType operation_type);
  // An observer that does nothing.
  static StatementTelemetry noop();

  void on_statement_submitted(const std::string& statement_id) const {
    observer_->on_statement_submitted(statement_id);
  }
  void on_result_metadata(models::ExecutionResultFormat format, bool compressed) const {
    observer_->on_result_metadata(format, compressed);
  }
  void record_poll(std::chrono::nanoseconds latency) const { observer_->record_poll(latency); }
  void finalize(const kernel_error::Error* error = nullptr) const { observer_->finalize(error); }

  // The observer itself, for a result stream to report to.
  const std::shared_ptr<StatementOperationObserver>& observer() const { return observer_; }

 private:
  explicit StatementTelemetry(std::shared_ptr<StatementOperationObserver> observer)
      : observer_(std::move(observer)) {}

  std::shared_ptr<StatementOperationObserver> observer_;
};

}  // namespace telemetry::statement
