#pragma once
// Wraps every result reader: reports the schema with the manifest's field
// metadata and rewrites nested, interval and null-typed columns into text as
// the result settings ask.
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "reader/result_reader.hpp"
#include "types/sea/responses.hpp"
#include "util/result.hpp"

namespace reader::post_processor {

// Column `k` of `batch` becomes UTF-8 text when it is listed: JSON text for
// `json_columns`, interval text for `interval_columns`, all nulls for
// `null_columns`; other columns are shared. The lists are ascending positions.
Result<std::shared_ptr<arrow::RecordBatch>> build_rewritten_batch(
    const arrow::RecordBatch& batch, const arrow::Schema& upstream_schema,
    const std::shared_ptr<arrow::Schema>& output_schema, std::span<const int> json_columns,
    std::span<const int> interval_columns, std::span<const int> null_columns);

class ResultPostProcessor final : public ResultReader {
 public:
  // Reads the inner reader's schema (blocking) and decides the transform.
  static Result<std::unique_ptr<ResultPostProcessor>> new_(
      std::unique_ptr<ResultReader> inner, const std::optional<types::sea::ResultManifest>& manifest,
      bool complex_types_as_json, bool intervals_as_string, std::stop_token stop = {});

  // The output schema; never asks the inner reader.
  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> ready_batch() override;
  std::optional<ChunkMetrics> metrics() const override;

 private:
  // The batch in this reader's schema; nullptr stays nullptr.
  Result<std::shared_ptr<arrow::RecordBatch>> transform(std::shared_ptr<arrow::RecordBatch> batch);
  // Same columns under the output schema.
  struct Relabel {};
  struct Rewrite {
    std::vector<int> json_columns;
    std::vector<int> interval_columns;
    std::vector<int> null_columns;
    std::shared_ptr<arrow::Schema> upstream_schema;
  };
  using Transform = std::variant<std::monostate, Relabel, Rewrite>;

  ResultPostProcessor(std::unique_ptr<ResultReader> inner, std::shared_ptr<arrow::Schema> schema,
                      Transform transform);

  std::unique_ptr<ResultReader> inner_;
  std::shared_ptr<arrow::Schema> schema_;
  Transform transform_;
};

}  // namespace reader::post_processor
