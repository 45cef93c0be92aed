/*
 * Recognises a result that consists only of DML-count columns, one of which is
 * "num_affected_rows". It checks this from the service's manifest or from a result stream's
 * schema, and reads the count from the single row of the first batch. The stream path only peeks
 * at that batch, so the caller still receives it when reading the stream.
 */
#include "statement/dml_count.hpp"

#include <algorithm>
#include <array>
#include <ranges>
#include <string_view>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "result_stream/result_stream.hpp"
#include "types/sea/responses.hpp"

namespace statement::dml_count {

namespace {

constexpr std::string_view kAffectedRows = "num_affected_rows";
// Matching is by membership only, so column order and which of the other three count columns
// appear do not matter.
constexpr std::array<std::string_view, 4> kCountColumns = {kAffectedRows, "num_inserted_rows", "num_updated_rows",
                                                           "num_deleted_rows"};

// The shape rule, applied to a list of column names (compared byte for byte).
template <typename Names>
bool is_dml_count(Names&& names) {
  // An empty list is rejected here because all_of would otherwise hold vacuously.
  if (std::ranges::empty(names)) return false;
  auto known = [](std::string_view name) { return std::ranges::find(kCountColumns, name) != kCountColumns.end(); };
  // For example, {num_inserted_rows, num_affected_rows} passes, {num_inserted_rows} fails at the
  // next line, and {num_affected_rows, id} fails here.
  if (!std::ranges::all_of(names, known)) return false;
  return std::ranges::find(names, kAffectedRows) != std::ranges::end(names);
}

// Widens any signed integer width to int64. A null cell, an unsigned column or any other type
// gives nothing rather than a converted value.
std::optional<std::int64_t> signed_value(const arrow::Array& column, std::int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::INT8:
      return static_cast<const arrow::Int8Array&>(column).Value(row);
    case arrow::Type::INT16:
      return static_cast<const arrow::Int16Array&>(column).Value(row);
    case arrow::Type::INT32:
      return static_cast<const arrow::Int32Array&>(column).Value(row);
    case arrow::Type::INT64:
      return static_cast<const arrow::Int64Array&>(column).Value(row);
    default:
      return std::nullopt;
  }
}

}  // namespace

bool manifest_is_dml_count(const types::sea::ResultManifest& manifest) {
  return is_dml_count(std::views::transform(manifest.schema.columns, &types::sea::ColumnInfo::name));
}

Result<std::optional<std::int64_t>> read_dml_affected_rows(result_stream::ResultStream& stream, std::stop_token stop) {
  const std::vector<std::string> names = stream.schema()->field_names();
  if (!is_dml_count(names)) return std::nullopt;
  // The find cannot miss here, because is_dml_count has just required the name.
  const auto index = static_cast<int>(std::ranges::find(names, kAffectedRows) - names.begin());

  KERNEL_ASSIGN_OR_RETURN(auto batch, stream.peek_first_batch(stop));
  // A batch narrower than the schema is malformed: no count rather than a read out of range.
  if (!batch || batch->num_rows() != 1 || index >= batch->num_columns()) return std::nullopt;
  // Row 0 is the only row, since the check above requires exactly one.
  return signed_value(*batch->column(index), 0);
}

}  // namespace statement::dml_count
