#pragma once
// The statement telemetry observer as a result stream reports to it. Shared
// by the statement, its executed handle and its result stream; every call may
// come from any thread.
#include <optional>

#include <arrow/type_fwd.h>

#include "kernel_error/error.hpp"
#include "reader/result_reader_fwd.hpp"

namespace telemetry::statement {

class StatementOperationObserver {
 public:
  virtual ~StatementOperationObserver() = default;

  // Only the first batch of a statement counts.
  virtual void record_result_batch(const arrow::RecordBatch& batch) = 0;
  virtual void record_result_consumed() = 0;
  virtual void record_chunk_metrics(const reader::ChunkMetrics& metrics) = 0;
  // Only the first call counts.
  virtual void finalize(const std::optional<kernel_error::Error>& error) = 0;
};

}  // namespace telemetry::statement
