#pragma once
// Every source of result rows is a ResultReader: one consumer asks for the
// schema, pulls record batches to the end, then reads the optional metrics.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include <arrow/type_fwd.h>

#include "reader/result_reader_fwd.hpp"
#include "util/result.hpp"

namespace reader {

// Download figures of a chunked result; only the external-link reader has them.
struct ChunkMetrics {
  std::optional<std::int32_t> total_chunks_present;     // as the manifest announced
  std::optional<std::uint32_t> total_chunks_iterated;   // handed to the consumer so far
  std::optional<std::chrono::nanoseconds> initial_chunk_latency;
  std::optional<std::chrono::nanoseconds> slowest_chunk_latency;
  std::optional<std::chrono::nanoseconds> sum_chunks_download_time;

  bool operator==(const ChunkMetrics&) const = default;
};

// Owned by one consumer at a time; may be moved between threads. Operations
// that wait stop early when `stop` is requested.
class ResultReader {
 public:
  virtual ~ResultReader();

  virtual Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) = 0;
  // The next batch, or nullptr at the end of the result.
  virtual Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) = 0;
  // The next batch when it is already at hand, taken without waiting and
  // without asking the service; nullptr otherwise (next_batch then takes it,
  // or finds the end). By default nothing is at hand.
  virtual Result<std::shared_ptr<arrow::RecordBatch>> ready_batch();
  virtual std::optional<ChunkMetrics> metrics() const;
};

}  // namespace reader
