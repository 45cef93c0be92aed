#pragma once
// The rows of an inline Arrow attachment, decoded whole when the provider is
// built and checked against the chunk's row counts.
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
  // `statement_id` only labels the log events. Rows other than the count
  // the answer (`chunk_row_count`) or the chunk's manifest entry
  // (`manifest_row_count`) announces fail with DataLoss.
  static Result<InlineArrowProvider> new_(std::string_view statement_id, std::vector<std::uint8_t> attachment,
                                          bool lz4_compressed, std::int64_t chunk_index,
                                          std::optional<std::int64_t> chunk_row_count,
                                          std::optional<std::int64_t> manifest_row_count);

  // The schema of the first remaining batch; null when none remains.
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

  // Removes and gives the front batch; nullptr when none is left.
  std::shared_ptr<arrow::RecordBatch> pop_front();

 private:
  std::deque<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace reader::inline_::provider
