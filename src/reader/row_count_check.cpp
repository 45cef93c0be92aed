#include "reader/row_count_check.hpp"

#include <arrow/record_batch.h>

#include "kernel_error/error.hpp"

namespace reader {

std::int64_t total_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  return rows;
}

Status check_chunk_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, std::int64_t chunk_index,
                        std::int64_t announced_rows, std::string_view announcer) {
  std::int64_t rows = total_rows(batches);
  if (rows >= announced_rows) return {};
  return Err(kernel_error::Error::data_loss().format("Chunk {} holds {} rows, fewer than the {} rows {} announces",
                                                    chunk_index, rows, announced_rows, announcer));
}

RowCountCheck::RowCountCheck(std::unique_ptr<ResultReader> inner, std::optional<std::int64_t> announced_rows)
    : inner_(std::move(inner)), announced_rows_(announced_rows) {}

Result<std::shared_ptr<arrow::Schema>> RowCountCheck::schema(std::stop_token stop) {
  return inner_->schema(std::move(stop));
}

Result<std::shared_ptr<arrow::RecordBatch>> RowCountCheck::next_batch(std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->next_batch(std::move(stop)));
  if (batch) return count(std::move(batch));
  if (announced_rows_ && delivered_rows_ < *announced_rows_) {
    auto metrics = inner_->metrics();
    auto chunks = metrics ? metrics->total_chunks_iterated : std::nullopt;
    return Err(kernel_error::Error::data_loss().format(
        "The result ended after {} rows{}, fewer than the {} rows its manifest announces", delivered_rows_,
        chunks ? fmt::format(" (at chunk {})", *chunks) : fmt::format(" ({} batches)", delivered_batches_),
        *announced_rows_));
  }
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> RowCountCheck::ready_batch() {
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->ready_batch());
  return batch ? count(std::move(batch)) : batch;
}

std::shared_ptr<arrow::RecordBatch> RowCountCheck::count(std::shared_ptr<arrow::RecordBatch> batch) {
  delivered_rows_ += batch->num_rows();
  ++delivered_batches_;
  return batch;
}

std::optional<ChunkMetrics> RowCountCheck::metrics() const { return inner_->metrics(); }

}  // namespace reader
