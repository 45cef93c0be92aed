/*
 * Wraps a ResultReader and, once at construction, picks one of three treatments for its batches
 * from the upstream schema (the reader's schema, optionally augmented with manifest metadata). The
 * treatments are pass-through, relabel (same columns under the augmented schema), or rewrite
 * (list, struct and map columns become JSON text, durations and intervals become text, and NA
 * columns become all-null utf8). Both next_batch and ready_batch route every non-null batch
 * through transform. For rewrites, new_ records ascending column-index lists and the output
 * schema, and build_rewritten_batch consumes those lists in one pass over the columns.
 */
#include "reader/post_processor/result_post_processor.hpp"

#include <arrow/array.h>
#include <arrow/array/util.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "reader/post_processor/json.hpp"
#include "reader/result_reader_adapter.hpp"

namespace reader::post_processor {
namespace {

using kernel_error::Error;

// RecordBatch::Make trusts the column count, so it is checked first.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> assemble(
    const std::shared_ptr<arrow::Schema>& schema, std::int64_t num_rows,
    std::vector<std::shared_ptr<arrow::Array>> columns) {
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return arrow::Status::Invalid("batch has ", columns.size(), " columns but the schema has ",
                                  schema->num_fields(), " fields");
  }
  auto batch = arrow::RecordBatch::Make(schema, num_rows, std::move(columns));
  // Validate catches what the count check cannot, such as a column whose length differs from
  // num_rows or whose type differs from its schema field.
  ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

Error assembly_error(const arrow::Status& status) {
  return Error::internal().format("ResultPostProcessor: failed to assemble rewritten batch: {}",
                                  status.ToString());
}

bool is_json_rendered(arrow::Type::type id) {
  return id == arrow::Type::LIST || id == arrow::Type::FIXED_SIZE_LIST ||
         id == arrow::Type::LARGE_LIST || id == arrow::Type::STRUCT || id == arrow::Type::MAP;
}

// Duration is grouped with the interval types because both are governed by the same
// intervals_as_string switch.
bool is_interval_like(arrow::Type::type id) {
  return id == arrow::Type::DURATION || id == arrow::Type::INTERVAL_MONTHS ||
         id == arrow::Type::INTERVAL_DAY_TIME || id == arrow::Type::INTERVAL_MONTH_DAY_NANO;
}

// Text column with room for n values of 16 bytes; `render` appends one non-null value.
template <typename Render>
Result<std::shared_ptr<arrow::Array>> build_text_column(const arrow::Array& column, Render render) {
  // Reserving up front is only a capacity hint; with 1000 rows it requests 1000 slots and 16000
  // data bytes, and the builder still grows if rendered text is longer.
  const std::int64_t n = column.length();
  arrow::StringBuilder builder;
  arrow::Status st = builder.Reserve(n);
  if (st.ok()) st = builder.ReserveData(16 * n);
  if (!st.ok()) return Err(assembly_error(st));
  // One scratch buffer is reused for every row; it is cleared first because render appends, and on
  // a render error the partial text is simply dropped with the builder.
  std::string scratch;
  for (std::int64_t row = 0; row < n; ++row) {
    if (column.IsNull(row)) {
      st = builder.AppendNull();
    } else {
      scratch.clear();
      KERNEL_RETURN_NOT_OK(render(scratch, row));
      st = builder.Append(scratch);
    }
    if (!st.ok()) return Err(assembly_error(st));
  }
  std::shared_ptr<arrow::Array> out;
  st = builder.Finish(&out);
  if (!st.ok()) return Err(assembly_error(st));
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> build_rewritten_batch(
    const arrow::RecordBatch& batch, const arrow::Schema& upstream_schema,
    const std::shared_ptr<arrow::Schema>& output_schema, std::span<const int> json_columns,
    std::span<const int> interval_columns, std::span<const int> null_columns) {
  const std::int64_t n = batch.num_rows();
  const int c = batch.num_columns();
  // Each cursor walks its list in step with k, so the lists must be ascending and disjoint as new_
  // builds them. An out-of-order entry is never matched and its column passes through unrendered.
  std::size_t next_json = 0;
  std::size_t next_interval = 0;
  std::size_t next_null = 0;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(c));

  // With json_columns [1], interval_columns [3] and four columns, columns 0 and 2 pass through,
  // column 1 becomes JSON text and column 3 becomes interval text.
  for (int k = 0; k < c; ++k) {
    const std::shared_ptr<arrow::Array> shared_column = batch.column(k);
    const arrow::Array& column = *shared_column;
    if (next_json < json_columns.size() && json_columns[next_json] == k) {
      ++next_json;
      // The upstream field supplies metadata for append_json, so a batch wider than the advertised
      // schema is an error rather than an out-of-range field lookup.
      if (k >= upstream_schema.num_fields()) {
        return Err(Error::internal().format(
            "ResultPostProcessor: upstream batch has {} columns but advertised schema only has {}", c,
            upstream_schema.num_fields()));
      }
      const arrow::Field& field = *upstream_schema.field(k);
      KERNEL_ASSIGN_OR_RETURN(auto text, build_text_column(column, [&](std::string& out, std::int64_t row) {
                                return json::append_json(out, column, row, field);
                              }));
      columns.push_back(std::move(text));
    } else if (next_interval < interval_columns.size() && interval_columns[next_interval] == k) {
      ++next_interval;
      KERNEL_ASSIGN_OR_RETURN(
          auto text, build_text_column(column, [&](std::string& out, std::int64_t row) -> Status {
            const arrow::DataType& type = *column.type();
            // Duration is tested first because is_interval_like also accepts DURATION, which would
            // otherwise send it to append_interval.
            if (type.id() == arrow::Type::DURATION) return json::append_duration(out, column, row);
            if (is_interval_like(type.id())) return json::append_interval(out, column, row);
            return Err(Error::internal().format("intervals_as_string: column {} expected Interval/Duration, got {}",
                                                k, json::type_debug_name(type)));
          }));
      columns.push_back(std::move(text));
    } else if (next_null < null_columns.size() && null_columns[next_null] == k) {
      ++next_null;
      // NA columns are replaced by utf8 nulls of the batch's row count so they match the nullable
      // utf8 field new_ put in the output schema.
      auto nulls = arrow::MakeArrayOfNull(arrow::utf8(), n);
      if (!nulls.ok()) return Err(assembly_error(nulls.status()));
      columns.push_back(std::move(*nulls));
    } else {
      // Untouched columns share the upstream array; nothing is copied.
      columns.push_back(shared_column);
    }
  }

  // If the batch's column count differs from the output schema, assemble reports it here instead
  // of producing a malformed batch.
  auto out = assemble(output_schema, n, std::move(columns));
  if (!out.ok()) return Err(assembly_error(out.status()));
  return std::move(*out);
}

ResultPostProcessor::ResultPostProcessor(std::unique_ptr<ResultReader> inner,
                                         std::shared_ptr<arrow::Schema> schema, Transform transform)
    : inner_(std::move(inner)), schema_(std::move(schema)), transform_(std::move(transform)) {}

Result<std::unique_ptr<ResultPostProcessor>> ResultPostProcessor::new_(
    std::unique_ptr<ResultReader> inner, const std::optional<types::sea::ResultManifest>& manifest,
    bool complex_types_as_json, bool intervals_as_string, std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto raw_schema, inner->schema(stop));
  // Without a manifest, upstream is the very same pointer as raw_schema, which the relabel test
  // below relies on.
  std::shared_ptr<arrow::Schema> upstream =
      manifest ? ResultReaderAdapter::augment_schema_with_manifest(*raw_schema, *manifest) : raw_schema;

  Rewrite rewrite;
  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(upstream->num_fields()));
  for (int i = 0; i < upstream->num_fields(); ++i) {
    const auto& field = upstream->field(i);
    const arrow::Type::type id = field->type()->id();
    std::vector<int>* list = nullptr;
    // The order of these tests gives each column at most one treatment, and appending in
    // increasing i keeps every list ascending.
    if (complex_types_as_json && is_json_rendered(id)) {
      list = &rewrite.json_columns;
    } else if (intervals_as_string && is_interval_like(id)) {
      list = &rewrite.interval_columns;
    } else if (id == arrow::Type::NA) {
      list = &rewrite.null_columns;
    }
    if (list == nullptr) {
      fields.push_back(field);
    } else {
      list->push_back(i);
      // Rewritten fields are always nullable because null input rows stay null, and name and field
      // metadata are kept.
      fields.push_back(arrow::field(field->name(), arrow::utf8(), true, field->metadata()));
    }
  }

  const bool rewrites = !rewrite.json_columns.empty() || !rewrite.interval_columns.empty() ||
                        !rewrite.null_columns.empty();
  if (!rewrites) {
    Transform transform;
    // Relabelling is only chosen when augmentation produced a schema that really differs, metadata
    // included; otherwise the default transform leaves batches untouched.
    if (upstream != raw_schema && !upstream->Equals(*raw_schema, /*check_metadata=*/true)) {
      transform = Relabel{};
    }
    return std::unique_ptr<ResultPostProcessor>(
        new ResultPostProcessor(std::move(inner), std::move(upstream), std::move(transform)));
  }
  // Schema-level metadata of the upstream schema carries over to the rewritten schema.
  auto output = arrow::schema(std::move(fields), upstream->metadata());
  rewrite.upstream_schema = std::move(upstream);
  return std::unique_ptr<ResultPostProcessor>(
      new ResultPostProcessor(std::move(inner), std::move(output), std::move(rewrite)));
}

// The schema was resolved in new_, so the stop token is not needed here.
Result<std::shared_ptr<arrow::Schema>> ResultPostProcessor::schema(std::stop_token) { return schema_; }

Result<std::shared_ptr<arrow::RecordBatch>> ResultPostProcessor::next_batch(std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->next_batch(stop));
  return transform(std::move(batch));
}

Result<std::shared_ptr<arrow::RecordBatch>> ResultPostProcessor::ready_batch() {
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->ready_batch());
  return transform(std::move(batch));
}

Result<std::shared_ptr<arrow::RecordBatch>> ResultPostProcessor::transform(std::shared_ptr<arrow::RecordBatch> batch) {
  // A null batch is handed on unchanged, without rendering or relabelling.
  if (batch == nullptr) return batch;
  if (std::holds_alternative<Relabel>(transform_)) {
    // Relabelling keeps the upstream columns and only swaps in the augmented schema, so a shape or
    // type mismatch surfaces as an internal error.
    auto relabelled = assemble(schema_, batch->num_rows(), batch->columns());
    if (!relabelled.ok()) {
      return Err(Error::internal().format(
          "ResultPostProcessor: upstream batch shape disagrees with the schema it advertised: {}",
          relabelled.status().ToString()));
    }
    return std::move(*relabelled);
  }
  if (const auto* rewrite = std::get_if<Rewrite>(&transform_)) {
    return build_rewritten_batch(*batch, *rewrite->upstream_schema, schema_, rewrite->json_columns,
                                 rewrite->interval_columns, rewrite->null_columns);
  }
  // This is the default transform: the batch is returned exactly as the inner reader produced it.
  return batch;
}

// Metrics come straight from the wrapped reader; rendering work is not counted separately.
std::optional<ChunkMetrics> ResultPostProcessor::metrics() const { return inner_->metrics(); }

}  // namespace reader::post_processor
