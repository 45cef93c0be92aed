/*
 * Default ResultReader behaviour: no chunk metrics, and no batch ever at hand without waiting.
 */
#include "reader/result_reader.hpp"

namespace reader {

ResultReader::~ResultReader() = default;

std::optional<ChunkMetrics> ResultReader::metrics() const { return std::nullopt; }

Result<std::shared_ptr<arrow::RecordBatch>> ResultReader::ready_batch() {
  return std::shared_ptr<arrow::RecordBatch>();
}

}  // namespace reader
