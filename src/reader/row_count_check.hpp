#pragma once
// Wraps a result reader and ends the result with a DataLoss error when its
// rows fall short of the count the manifest announced: a result cut short by
// the service must not look complete.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "reader/result_reader.hpp"

namespace reader {

// The rows of all `batches`.
std::int64_t total_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// DataLoss when one chunk's batches hold fewer rows than the count announced
// for it, naming the chunk and both counts: "Chunk 3 holds 30 rows, fewer
// than the 100 rows {announcer} announces" ("its link", "it").
Status check_chunk_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, std::int64_t chunk_index,
                        std::int64_t announced_rows, std::string_view announcer);

class RowCountCheck final : public ResultReader {
 public:
  // Without an announced count the rows pass unchecked.
  RowCountCheck(std::unique_ptr<ResultReader> inner, std::optional<std::int64_t> announced_rows);

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> ready_batch() override;
  std::optional<ChunkMetrics> metrics() const override;

 private:
  // Counts a batch handed out.
  std::shared_ptr<arrow::RecordBatch> count(std::shared_ptr<arrow::RecordBatch> batch);
  std::unique_ptr<ResultReader> inner_;
  std::optional<std::int64_t> announced_rows_;
  std::int64_t delivered_rows_ = 0;
  std::int64_t delivered_batches_ = 0;
};

}  // namespace reader
