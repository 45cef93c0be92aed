/*
 * Builds a provider from one inline Arrow attachment by decoding it all at once, with LZ4 frame
 * decompression when asked. The decoded row count is checked against the chunk's and the
 * manifest's counts, and then the batches are handed out one at a time from the front. The schema
 * always follows whichever batch is now first.
 */
#include "reader/inline/provider.hpp"

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "reader/morvelkast/arrow_parser.hpp"
#include "reader/row_count_check.hpp"
#include "types/sea/responses.hpp"

namespace reader::inline_::provider {

Result<InlineArrowProvider> InlineArrowProvider::new_(std::string_view statement_id,
                                                      std::vector<std::uint8_t> attachment, bool lz4_compressed,
                                                      std::int64_t chunk_index,
                                                      std::optional<std::int64_t> chunk_row_count,
                                                      std::optional<std::int64_t> manifest_row_count) {
  InlineArrowProvider provider;
  if (attachment.empty()) {
    logging::debug("Empty attachment, creating empty provider", {{"statement_id", statement_id}});
    return provider;
  }
  auto codec = lz4_compressed ? types::sea::CompressionCodec::Lz4Frame : types::sea::CompressionCodec::None;
  logging::debug(fmt::format("Parsing inline Arrow data: {} bytes, compression={}", attachment.size(),
                             types::sea::codec_name(codec)),
                 {{"statement_id", statement_id}});

  auto parsed = morvelkast::arrow_parser::parse_arrow_ipc(arrow::Buffer::FromVector(std::move(attachment)),
                                                          lz4_compressed);
  if (!parsed) {
    // Memory refused while parsing goes to chunk_error with the chunk index instead of being
    // wrapped as an Internal error.
    if (parsed.error().code == kernel_error::ErrorCode::ResourceExhausted)
      return Err(morvelkast::arrow_parser::chunk_error(std::move(parsed).error(), chunk_index));
    return Err(kernel_error::Error::internal().format("Failed to parse inline Arrow data: {}", parsed.error()));
  }
  // The check runs before any batch moves into the provider, so a count mismatch returns an error
  // and no provider.
  KERNEL_RETURN_NOT_OK(check_chunk_rows(*parsed, chunk_index, {{chunk_row_count, "it"}, {manifest_row_count, "it"}}));

  logging::debug(fmt::format("Parsed inline Arrow data: {} batches, {} total rows", parsed->size(),
                             total_rows(*parsed)),
                 {{"statement_id", statement_id}});
  for (auto& batch : *parsed) provider.batches_.push_back(std::move(batch));
  // A parse that yields no batches leaves the schema null, the same as an empty attachment.
  if (!provider.batches_.empty()) provider.schema_ = provider.batches_.front()->schema();
  return provider;
}

std::shared_ptr<arrow::RecordBatch> InlineArrowProvider::pop_front() {
  if (batches_.empty()) return nullptr;
  auto batch = std::move(batches_.front());
  batches_.pop_front();
  // The schema is refreshed to the new front batch's, so schema() goes null once the last batch is
  // taken.
  schema_ = batches_.empty() ? nullptr : batches_.front()->schema();
  return batch;
}

}  // namespace reader::inline_::provider
