#pragma once
// The fixed result shapes of the catalog calls and the reshaping of the
// service's answers into them. Server columns are found by exact name, never
// by position; an absent one stands in as nulls, empty texts or a default.
// Every failure here is DataLoss with only a message; refused memory leaves
// as std::bad_alloc, which the reshaping reader reports as ResourceExhausted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "metadata/sql.hpp"
#include "reader/result_reader.hpp"
#include "util/result.hpp"

namespace metadata::thrift_shape {

// Process-wide schemas, built once on first use.
const std::shared_ptr<arrow::Schema>& GET_CATALOGS_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_SCHEMAS_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_TABLES_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_COLUMNS_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_PRIMARY_KEYS_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_CROSS_REFERENCE_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_FUNCTIONS_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_PROCEDURES_SCHEMA();
const std::shared_ptr<arrow::Schema>& GET_PROCEDURE_COLUMNS_SCHEMA();

using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayRef = std::shared_ptr<arrow::Array>;
using ReshapeFn = std::function<Result<Batch>(const arrow::RecordBatch&)>;

// Passes every batch of the server's reader through `reshape`; its schema
// is the fixed one. Keeps no state: after an error the next call asks the
// inner reader again. Reports no chunk metrics. A fault in `reshape` is its
// error (memory refused: ResourceExhausted).
class ThriftReshapingReader final : public reader::ResultReader {
 public:
  ThriftReshapingReader(std::unique_ptr<reader::ResultReader> inner, std::shared_ptr<arrow::Schema> schema,
                        ReshapeFn reshape)
      : inner_(std::move(inner)), schema_(std::move(schema)), reshape_(std::move(reshape)) {}

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;

 private:
  std::unique_ptr<reader::ResultReader> inner_;
  std::shared_ptr<arrow::Schema> schema_;
  ReshapeFn reshape_;
};

// SQLSTATE "42704", or one of the service's not-found error names in the message.
bool is_object_not_found(const kernel_error::Error& error);

// ---- column functions (n is the batch's row count)

// The array as Utf8 (itself when it is), each value written as Arrow's cast
// writes it; nullptr for a type with no text form here (not a text, null,
// boolean, number or date).
ArrayRef texts_of(const ArrayRef& array);
// The column as Utf8 (shared when it already is), n nulls when absent.
Result<ArrayRef> utf8_column(const arrow::RecordBatch& batch, std::string_view name);
// The column as Int16 / Int32 from an integer, float, boolean, null or text
// column; a value the type cannot hold (a fraction, a text that is not a
// decimal integer) becomes null.
Result<ArrayRef> int16_column(const arrow::RecordBatch& batch, std::string_view name);
Result<ArrayRef> int32_column(const arrow::RecordBatch& batch, std::string_view name);
// "remarks" as Utf8 with nulls as empty texts; n empty texts when absent.
Result<ArrayRef> utf8_column_or_empty(const arrow::RecordBatch& batch);
// "true" -> "YES", "false" -> "NO", anything else (null included) -> `default_text`.
Result<ArrayRef> bool_string_to_yn_with_default(const arrow::RecordBatch& batch, std::string_view name,
                                                std::string_view default_text);
// Position of the first field named "isNullable".
std::optional<int> column_index(const arrow::Schema& schema);
ArrayRef constant_utf8(std::int64_t n, std::optional<std::string_view> text);
ArrayRef null_int8(std::int64_t n);
ArrayRef null_int16(std::int64_t n);
ArrayRef null_int32(std::int64_t n);
ArrayRef null_utf8(std::int64_t n);

// Builds a batch of `schema`, checking column count, types, lengths and that
// no non-nullable field holds a null; a refusal is DataLoss "{prefix}{reason}".
Result<Batch> build_batch(const std::shared_ptr<arrow::Schema>& schema, std::vector<ArrayRef> columns,
                          std::string_view prefix);

// ---- reshape functions

Result<Batch> reshape_catalogs(const arrow::RecordBatch& batch);
Result<Batch> reshape_schemas(const arrow::RecordBatch& batch, std::optional<std::string_view> catalog);
// Filtered by `table_types` when given, then sorted.
Result<Batch> reshape_tables(const arrow::RecordBatch& batch, std::optional<std::string_view> catalog,
                             const std::optional<std::vector<std::string>>& table_types);
Result<Batch> reshape_columns(const arrow::RecordBatch& batch, std::optional<std::string_view> catalog);
Result<Batch> reshape_primary_keys(const arrow::RecordBatch& batch);
Result<Batch> reshape_foreign_keys(const arrow::RecordBatch& batch);
Result<Batch> reshape_functions(const arrow::RecordBatch& batch);
Result<Batch> reshape_procedures(const arrow::RecordBatch& batch);
Result<Batch> reshape_procedure_columns(const arrow::RecordBatch& batch);

// A caller's LIKE pattern held against one server column.
struct ColumnPattern {
  std::string column;
  metadata::sql::LikeMatcher matcher;
};
// The patterns a SHOW answer must match: the SHOW syntax treats '*' and '.'
// as wildcards and cannot escape them, so its answer may hold more.
std::vector<ColumnPattern> column_patterns(
    std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> patterns);
// Rows of a server answer whose value in each named column matches its
// pattern; a missing column or a null value is not judged (the reshaping
// decides about those).
Result<Batch> keep_matching_rows(const arrow::RecordBatch& batch, const std::vector<ColumnPattern>& patterns);

// Rows whose TABLE_TYPE equals one of `types` (ASCII case folded).
Result<Batch> filter_tables_by_type(const arrow::RecordBatch& batch, const std::vector<std::string>& types);
// By TABLE_TYPE, TABLE_CAT, TABLE_SCHEM, TABLE_NAME (columns 4, 1, 2, 3), nulls
// first, texts by their bytes; rows equal in all four keep their order.
Result<Batch> sort_tables(const Batch& batch);
inline Result<Batch> sort_tables_batch(const Batch& batch) { return sort_tables(batch); }

}  // namespace metadata::thrift_shape
