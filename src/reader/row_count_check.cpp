/*
 * Implements the row-count checks declared in the header. The free functions compare one chunk's
 * batches with the counts announced for it, and its place with the place expected. RowCountCheck
 * forwards another reader's batches while counting their rows against the manifest's total. Both
 * next_batch and ready_batch pass every batch through count, so with a total set, delivered_rows_
 * never goes past it. The first overrun is stored in surplus_ and returned by every later read.
 * Only next_batch sees the stream's end, so the shortfall check lives there.
 */
#include "reader/row_count_check.hpp"

#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "kernel_error/error.hpp"

namespace reader {

namespace {
using kernel_error::Error;
}  // namespace

std::int64_t total_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  return rows;
}

std::optional<std::int64_t> manifest_entry_rows(const std::map<std::int64_t, std::int64_t>& manifest_chunk_rows,
                                                std::int64_t index) {
  // An index missing from the map announces nothing, while an entry of 0 rows still announces
  // zero.
  auto entry = manifest_chunk_rows.find(index);
  if (entry == manifest_chunk_rows.end()) return std::nullopt;
  return entry->second;
}

Status check_chunk_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, std::int64_t chunk_index,
                        std::initializer_list<AnnouncedRows> announced) {
  std::int64_t rows = total_rows(batches);
  for (const auto& [count, by] : announced) {
    // Counts are tried in order and the first mismatch returns. With 40 rows and counts {absent,
    // -1, 50, 30}, the absent and negative ones are skipped and the report names 50 as "fewer".
    if (!count || *count < 0 || rows == *count) continue;
    return Err(Error::data_loss().format("Chunk {} holds {} rows, {} than the {} rows {} announces", chunk_index, rows,
                                         rows < *count ? "fewer" : "more", *count, by));
  }
  return {};
}

Status check_chunk_place(std::int64_t expected_index, std::int64_t rows_before, std::int64_t arrived_index,
                         std::int64_t arrived_row_offset, std::string_view announcer) {
  // Index and offset must both match. Chunk 2 expected after 200 rows but announced at row 150
  // still fails.
  if (arrived_index == expected_index && arrived_row_offset == rows_before) return {};
  return Err(Error::data_loss().format("Chunk {} should start at row {}, but {} announces chunk {} at row {}",
                                       expected_index, rows_before, announcer, arrived_index, arrived_row_offset));
}

RowCountCheck::RowCountCheck(std::unique_ptr<ResultReader> inner, std::optional<std::int64_t> announced_rows)
    : inner_(std::move(inner)) {
  // A negative count is dropped here, so announced_rows_ is either absent or non-negative when
  // count() subtracts from it.
  if (announced_rows && *announced_rows >= 0) announced_rows_ = announced_rows;
}

Result<std::shared_ptr<arrow::Schema>> RowCountCheck::schema(std::stop_token stop) {
  return inner_->schema(std::move(stop));
}

Result<std::shared_ptr<arrow::RecordBatch>> RowCountCheck::next_batch(std::stop_token stop) {
  // A stored overrun is returned before inner_ is asked, so nothing past the total is handed out
  // after it.
  if (surplus_) return Err(*surplus_);
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->next_batch(std::move(stop)));
  if (batch) return count(std::move(batch));
  // Only the end of the stream, a null batch, is checked for shortfall. Announced 100 with 80
  // delivered fails; announced 0 with 0 delivered ends normally.
  if (announced_rows_ && delivered_rows_ < *announced_rows_) {
    return Err(Error::data_loss().format("The result ended after {} rows{}, fewer than the {} rows its manifest announces",
                                         delivered_rows_, where(), *announced_rows_));
  }
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> RowCountCheck::ready_batch() {
  if (surplus_) return Err(*surplus_);
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->ready_batch());
  // A null here only means nothing is at hand yet, not the end, so no shortfall check is made.
  if (!batch) return batch;
  return count(std::move(batch));
}

Result<std::shared_ptr<arrow::RecordBatch>> RowCountCheck::count(std::shared_ptr<arrow::RecordBatch> batch) {
  // The batch is compared with the rows still allowed rather than added first, since
  // delivered_rows_ never exceeds the total. With 100 announced, 90 delivered and a 15-row batch,
  // 15 > 10 fails, reporting 105 rows.
  if (announced_rows_ && batch->num_rows() > *announced_rows_ - delivered_rows_) {
    surplus_ = Error::data_loss().format("The result holds more than the {} rows its manifest announces: {} rows{}",
                                         *announced_rows_, delivered_rows_ + batch->num_rows(), where());
    return Err(*surplus_);
  }
  // Counting happens only once the batch passes, so a rejected batch leaves both counters
  // unchanged.
  delivered_rows_ += batch->num_rows();
  ++delivered_batches_;
  return batch;
}

std::string RowCountCheck::where() const {
  auto metrics = inner_->metrics();
  // The chunk position comes from the inner reader's total_chunks_iterated when it reports one;
  // otherwise the batches counted here stand in for it.
  auto chunks = metrics ? metrics->total_chunks_iterated : std::nullopt;
  return chunks ? fmt::format(" (at chunk {})", *chunks) : fmt::format(" ({} batches)", delivered_batches_);
}

std::optional<ChunkMetrics> RowCountCheck::metrics() const { return inner_->metrics(); }

}  // namespace reader
