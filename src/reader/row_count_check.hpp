#pragma once
// Checks that a result is every row once and in order: each chunk holds the
// rows announced for it and starts where the rows before it end, and the
// result as a whole holds exactly the rows its manifest announces. A result
// that breaks one of them ends with a DataLoss error naming what was
// announced and what arrived.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/result_reader.hpp"

namespace reader {

// The rows of all `batches`.
std::int64_t total_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// A row count announced for a chunk, and who announced it ("it", "its link",
// "its manifest entry"). An absent or negative count announces nothing.
struct AnnouncedRows {
  std::optional<std::int64_t> rows;
  std::string_view by;
};

// The count the manifest's entries announce for chunk `index`, if any.
std::optional<std::int64_t> manifest_entry_rows(const std::map<std::int64_t, std::int64_t>& manifest_chunk_rows,
                                                std::int64_t index);

// DataLoss when one chunk's batches hold other than a count announced for it,
// naming the chunk and both counts (the first count missed wins): "Chunk 3
// holds 30 rows, fewer than the 100 rows its link announces" (or "more than").
Status check_chunk_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, std::int64_t chunk_index,
                        std::initializer_list<AnnouncedRows> announced);

// DataLoss unless the chunk that arrived is the one expected, starting after
// the `rows_before` rows already in hand: "Chunk 2 should start at row 200,
// but its answer announces chunk 1 at row 100".
Status check_chunk_place(std::int64_t expected_index, std::int64_t rows_before, std::int64_t arrived_index,
                         std::int64_t arrived_row_offset, std::string_view announcer);

class RowCountCheck final : public ResultReader {
 public:
  // Without an announced count (absent or negative) the rows pass unchecked.
  // Otherwise a result that ends short of the count, or would go past it,
  // ends with DataLoss; no row past the count is handed out.
  RowCountCheck(std::unique_ptr<ResultReader> inner, std::optional<std::int64_t> announced_rows);

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> ready_batch() override;
  std::optional<ChunkMetrics> metrics() const override;

 private:
  // Counts a batch handed out; DataLoss instead when it would pass the count.
  Result<std::shared_ptr<arrow::RecordBatch>> count(std::shared_ptr<arrow::RecordBatch> batch);
  // " (at chunk N)" when the reader counts chunks, else " (K batches)".
  std::string where() const;
  std::unique_ptr<ResultReader> inner_;
  std::optional<std::int64_t> announced_rows_;
  std::int64_t delivered_rows_ = 0;
  std::int64_t delivered_batches_ = 0;
  std::optional<kernel_error::Error> surplus_;  // once a batch went past the count, every later call fails
};

}  // namespace reader
