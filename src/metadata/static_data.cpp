/*
 * Builds the fixed type-information table and the table-types list as Arrow record batches, each
 * wrapped in an in-memory reader that holds that single batch. type_info_reader reads the twenty
 * rows of type_info_rows and turns each result column into an array with the column and nulls
 * helpers, one builder per column, then assembles the batch against TYPE_INFO_SCHEMA. Every
 * builder status goes through ok_or_fault, so refused memory surfaces as std::bad_alloc and any
 * other failure surfaces as std::logic_error.
 */
#include "metadata/static_data.hpp"

#include <new>
#include <stdexcept>

#include <arrow/api.h>

#include "metadata/schemas.hpp"
#include "reader/simple_readers.hpp"

namespace metadata::static_data {

namespace {

// Refused memory leaves as std::bad_alloc (ResourceExhausted for the call);
// any other failure is a broken invariant of the fixed data: an internal fault.
void ok_or_fault(const arrow::Status& done, const char* what) {
  // Out-of-memory is tested before ok(), so a refused allocation is reported as bad_alloc and not
  // as a logic_error.
  if (done.IsOutOfMemory()) throw std::bad_alloc();
  if (!done.ok()) throw std::logic_error(what);
}
template <typename T>
T ok_or_fault(arrow::Result<T> made, const char* what) {
  ok_or_fault(made.status(), what);
  // ValueUnsafe is reached only after the status check has thrown on any failure, so a value is
  // present here.
  return std::move(made).ValueUnsafe();
}

// Builds one column: value maps each row to an optional, a present value is appended and nullopt
// becomes a null, so the array's length always equals rows.size(). The optional's contents must be
// something Builder::Append accepts.
template <typename Builder, typename Value>
std::shared_ptr<arrow::Array> column(const std::vector<TypeInfoRow>& rows, Value value) {
  constexpr const char* what = "type_info batch construction must match its static schema";
  Builder builder;
  for (const auto& row : rows) {
    auto v = value(row);
    ok_or_fault(v ? builder.Append(*v) : builder.AppendNull(), what);
  }
  return ok_or_fault(builder.Finish(), what);
}

// A column of rows.size() nulls of Builder's type, for result columns this table never fills;
// twenty rows give an all-null array of length twenty.
template <typename Builder>
std::shared_ptr<arrow::Array> nulls(const std::vector<TypeInfoRow>& rows) {
  constexpr const char* what = "type_info batch construction must match its static schema";
  Builder builder;
  ok_or_fault(builder.AppendNulls(static_cast<std::int64_t>(rows.size())), what);
  return ok_or_fault(builder.Finish(), what);
}

}  // namespace

// The vector is built on the first call, and every later call returns the same one. The fields are
// in the order type_name, data_type, precision, searchable, numeric, case_sensitive, so TINYINT is
// numeric with precision 3 and searchable 3, and STRING is the only case-sensitive row.
const std::vector<TypeInfoRow>& type_info_rows() {
  // Never destroyed: a kernel thread may read them while the process exits.
  static const auto* rows = new std::vector<TypeInfoRow>{
      {"VOID", 0, std::nullopt, 3, false, false},
      {"BOOLEAN", 16, std::nullopt, 3, false, false},
      {"STRING", 12, std::nullopt, 3, false, true},
      {"BINARY", -2, std::nullopt, 3, false, false},
      {"TINYINT", -6, 3, 3, true, false},
      {"SMALLINT", 5, 5, 3, true, false},
      {"INT", 4, 10, 3, true, false},
      {"BIGINT", -5, 19, 3, true, false},
      {"FLOAT", 6, 7, 3, true, false},
      {"DOUBLE", 8, 15, 3, true, false},
      {"DECIMAL", 3, 38, 3, true, false},
      {"DATE", 91, std::nullopt, 3, false, false},
      {"TIMESTAMP", 93, std::nullopt, 3, false, false},
      {"ARRAY", 2003, std::nullopt, 0, false, false},
      {"MAP", 2000, std::nullopt, 0, false, false},
      {"STRUCT", 2002, std::nullopt, 0, false, false},
      {"CHAR", 1, std::nullopt, 3, false, false},
      {"VARCHAR", 12, std::nullopt, 3, false, false},
      {"INTERVAL_YEAR_MONTH", 1111, std::nullopt, 3, false, false},
      {"INTERVAL_DAY_TIME", 1111, std::nullopt, 3, false, false},
  };
  return *rows;
}

// The column list must follow TYPE_INFO_SCHEMA field by field, because the arrays are matched to
// fields only by position.
std::unique_ptr<reader::ResultReader> type_info_reader() {
  using arrow::BooleanBuilder, arrow::Int16Builder, arrow::Int32Builder, arrow::StringBuilder;
  using Int16 = std::optional<std::int16_t>;
  using Int32 = std::optional<std::int32_t>;
  using Bool = std::optional<bool>;
  const auto& rows = type_info_rows();
  // Eighteen arrays, one per field. The third holds each row's precision and is null where that is
  // absent. The tenth is the negation of numeric, and the last is 10 for numeric rows and null for
  // the rest. The seventh, eleventh, twelfth, fourteenth and fifteenth are the same constant on
  // every row.
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      column<StringBuilder>(rows, [](const TypeInfoRow& r) { return std::optional(r.type_name); }),
      column<Int32Builder>(rows, [](const TypeInfoRow& r) { return Int32(r.data_type); }),
      column<Int32Builder>(rows, [](const TypeInfoRow& r) { return r.precision; }),
      nulls<StringBuilder>(rows),
      nulls<StringBuilder>(rows),
      nulls<StringBuilder>(rows),
      column<Int16Builder>(rows, [](const TypeInfoRow&) { return Int16(1); }),
      column<BooleanBuilder>(rows, [](const TypeInfoRow& r) { return Bool(r.case_sensitive); }),
      column<Int16Builder>(rows, [](const TypeInfoRow& r) { return Int16(r.searchable); }),
      column<BooleanBuilder>(rows, [](const TypeInfoRow& r) { return Bool(!r.numeric); }),
      column<BooleanBuilder>(rows, [](const TypeInfoRow&) { return Bool(false); }),
      column<BooleanBuilder>(rows, [](const TypeInfoRow&) { return Bool(false); }),
      nulls<StringBuilder>(rows),
      column<Int16Builder>(rows, [](const TypeInfoRow&) { return Int16(0); }),
      column<Int16Builder>(rows, [](const TypeInfoRow&) { return Int16(0); }),
      nulls<Int32Builder>(rows),
      nulls<Int32Builder>(rows),
      column<Int32Builder>(rows, [](const TypeInfoRow& r) { return r.numeric ? Int32(10) : Int32(); }),
  };
  const auto& schema = metadata::schemas::TYPE_INFO_SCHEMA();
  auto batch = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(rows.size()), std::move(columns));
  // Validate compares each array's type and length with the schema and the row count, so a column
  // list out of step with TYPE_INFO_SCHEMA becomes a logic_error and not a malformed batch.
  if (!batch->Validate().ok()) throw std::logic_error("type_info batch construction must match its static schema");
  return std::make_unique<reader::InMemoryReader>(schema, std::vector{batch});
}

// Duplicates in table_types are kept as given.
std::unique_ptr<reader::ResultReader> table_types_reader(const std::vector<std::string>& table_types) {
  constexpr const char* what = "table_types batch construction must succeed";
  arrow::StringBuilder builder;
  ok_or_fault(builder.AppendValues(table_types), what);
  auto types = ok_or_fault(builder.Finish(), what);
  const auto& schema = metadata::schemas::TABLE_TYPES_SCHEMA();
  // The row count comes from the built array, so an empty list yields a batch with zero rows.
  auto batch = arrow::RecordBatch::Make(schema, types->length(), {types});
  if (!batch->Validate().ok()) throw std::logic_error(what);
  return std::make_unique<reader::InMemoryReader>(schema, std::vector{batch});
}

}  // namespace metadata::static_data
