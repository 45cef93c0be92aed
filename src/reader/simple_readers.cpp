/*
 * Implements three readers whose data is fixed at construction. EmptyReader gives its schema and
 * ends at once. InMemoryReader hands out a moved-in batch list front to back. InlineArrowReader
 * forwards to an inline provider whose schema it takes once.
 */
#include "reader/simple_readers.hpp"

#include <arrow/record_batch.h>
#include <arrow/type.h>

namespace reader {

Result<std::shared_ptr<arrow::Schema>> EmptyReader::schema(std::stop_token) { return schema_; }

Result<std::shared_ptr<arrow::RecordBatch>> EmptyReader::next_batch(std::stop_token) { return nullptr; }

InMemoryReader::InMemoryReader(std::shared_ptr<arrow::Schema> schema,
                               std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
    : schema_(std::move(schema)),
      batches_(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end())) {}

Result<std::shared_ptr<arrow::Schema>> InMemoryReader::schema(std::stop_token) { return schema_; }

Result<std::shared_ptr<arrow::RecordBatch>> InMemoryReader::next_batch(std::stop_token) {
  if (batches_.empty()) return nullptr;
  // Each batch is moved out and popped, so it is handed out once, and calls after the last one
  // return null.
  auto batch = std::move(batches_.front());
  batches_.pop_front();
  return batch;
}

InlineArrowReader::InlineArrowReader(inline_::provider::InlineArrowProvider provider)
    : provider_(std::move(provider)), schema_(provider_.schema()) {}

Result<std::shared_ptr<arrow::Schema>> InlineArrowReader::schema(std::stop_token) {
  if (!schema_) return Err(kernel_error::Error::invalid_argument().message("Schema not available for inline result"));
  return schema_;
}

Result<std::shared_ptr<arrow::RecordBatch>> InlineArrowReader::next_batch(std::stop_token) {
  return provider_.pop_front();
}

}  // namespace reader
