#pragma once
// Readers whose rows are complete when they are built: no rows at all,
// batches already in memory, and a decoded inline attachment.
#include <deque>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "reader/inline/provider.hpp"
#include "reader/result_reader.hpp"

namespace reader {

// A schema and no rows.
class EmptyReader final : public ResultReader {
 public:
  explicit EmptyReader(std::shared_ptr<arrow::Schema> schema) : schema_(std::move(schema)) {}

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
};

// Hands out the given batches front to back. The builder makes sure they
// match the schema.
class InMemoryReader final : public ResultReader {
 public:
  InMemoryReader(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> batches_;
};

// A result delivered whole inside the statement response.
class InlineArrowReader final : public ResultReader {
 public:
  explicit InlineArrowReader(inline_::provider::InlineArrowProvider provider);

  // Fails with InvalidArgument when the attachment held no rows.
  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;

 private:
  inline_::provider::InlineArrowProvider provider_;
  std::shared_ptr<arrow::Schema> schema_;  // the provider's, taken at construction
};

}  // namespace reader
