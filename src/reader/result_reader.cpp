#include "reader/result_reader.hpp"

namespace reader {

ResultReader::~ResultReader() = default;

std::optional<ChunkMetrics> ResultReader::metrics() const { return std::nullopt; }

}  // namespace reader
