#pragma once
// The rows of an inline Arrow attachment, decoded whole when the provider is
// built, checked against the chunk's row count and trimmed to the manifest's.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "util/result.hpp"

namespace reader::inline_::provider {

class InlineArrowProvider {
 public:
  // `statement_id` only labels the log events. A negative or absent
  // `total_row_count` keeps every decoded row. Fewer rows than
  // `chunk_row_count`, the most announced for the chunk (by the answer or its
  // manifest entry), fail with DataLoss.
  static Result<InlineArrowProvider> new_(std::string_view statement_id, std::vector<std::uint8_t> attachment,
                                          bool lz4_compressed, std::optional<std::int64_t> total_row_count,
                                          std::int64_t chunk_index, std::optional<std::int64_t> chunk_row_count);

  // The schema of the first remaining batch; null when none remains.
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

  // Removes and gives the front batch; nullptr when none is left.
  std::shared_ptr<arrow::RecordBatch> pop_front();

 private:
  std::deque<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace reader::inline_::provider
