#include "metadata/thrift_shape.hpp"

#include <charconv>
#include <limits>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include "util/arrow_init.hpp"

namespace metadata::thrift_shape {

namespace {

kernel_error::Error data_loss(std::string_view message) { return kernel_error::Error::data_loss().message(message); }

std::shared_ptr<arrow::Field> utf8(const char* name, bool nullable = true) {
  return arrow::field(name, arrow::utf8(), nullable);
}
std::shared_ptr<arrow::Field> i16(const char* name, bool nullable = true) {
  return arrow::field(name, arrow::int16(), nullable);
}
std::shared_ptr<arrow::Field> i32(const char* name, bool nullable = true) {
  return arrow::field(name, arrow::int32(), nullable);
}

ArrayRef nulls_of(const std::shared_ptr<arrow::DataType>& type, std::int64_t n) {
  auto made = arrow::MakeArrayOfNull(type, n);
  if (!made.ok()) throw std::bad_alloc();
  return *made;
}

std::shared_ptr<arrow::Array> find_column(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& fields = batch.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return batch.column(static_cast<int>(i));
  }
  return nullptr;
}

// Default (safe) cast; an impossible cast is the caller's DataLoss.
arrow::Result<ArrayRef> cast(const ArrayRef& array, const std::shared_ptr<arrow::DataType>& type) {
  auto ready = util::init_arrow_compute();
  if (!ready) return arrow::Status::Invalid(ready.error().message_text);
  return arrow::compute::Cast(*array, type, arrow::compute::CastOptions::Safe());
}

template <typename Int>
bool fits(std::int64_t v) {
  return v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max();
}

// An integer column of the target width: values it cannot hold, and texts
// that are not integers, become null.
template <typename ArrowType>
arrow::Result<ArrayRef> to_integer(const ArrayRef& array) {
  using CType = typename ArrowType::c_type;
  std::shared_ptr<arrow::Array> source = array;
  const bool text = array->type_id() == arrow::Type::STRING || array->type_id() == arrow::Type::LARGE_STRING;
  if (text) {
    ARROW_ASSIGN_OR_RAISE(source, cast(array, arrow::utf8()));
  } else if (arrow::is_integer(array->type_id()) && array->type_id() != arrow::Type::UINT64) {
    ARROW_ASSIGN_OR_RAISE(source, cast(array, arrow::int64()));
  } else {
    return cast(array, arrow::TypeTraits<ArrowType>::type_singleton());
  }
  arrow::NumericBuilder<ArrowType> builder;
  ARROW_RETURN_NOT_OK(builder.Reserve(source->length()));
  for (std::int64_t i = 0; i < source->length(); ++i) {
    std::optional<std::int64_t> value;
    if (source->IsValid(i)) {
      if (text) {
        auto view = static_cast<const arrow::StringArray&>(*source).GetView(i);
        std::int64_t parsed = 0;
        auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), parsed);
        if (ec == std::errc() && end == view.data() + view.size()) value = parsed;
      } else {
        value = static_cast<const arrow::Int64Array&>(*source).Value(i);
      }
    }
    if (value && fits<CType>(*value)) {
      builder.UnsafeAppend(static_cast<CType>(*value));
    } else {
      builder.UnsafeAppendNull();
    }
  }
  return builder.Finish();
}

Result<ArrayRef> integer_column(const arrow::RecordBatch& batch, std::string_view name,
                                const std::shared_ptr<arrow::DataType>& type, std::string_view type_label) {
  auto column = find_column(batch, name);
  if (!column) return nulls_of(type, batch.num_rows());
  if (column->type()->Equals(*type)) return column;
  auto converted = type->id() == arrow::Type::INT16 ? to_integer<arrow::Int16Type>(column)
                                                    : to_integer<arrow::Int32Type>(column);
  if (!converted.ok()) {
    return Err(data_loss(fmt::format("unexpected non-{} type for SHOW response column \"{}\": {}", type_label, name,
                                     converted.status().ToString())));
  }
  return *converted;
}

// The column as a Utf8 array (always cast, as the nullability rules need).
Result<ArrayRef> cast_to_utf8(const ArrayRef& column, std::string_view name) {
  auto converted = cast(column, arrow::utf8());
  if (!converted.ok()) {
    return Err(data_loss(fmt::format("unexpected non-Utf8 type for SHOW response column \"{}\": {}", name,
                                     converted.status().ToString())));
  }
  return *converted;
}

}  // namespace

// Never destroyed: the process's exit may still find a thread using one.
#define KERNEL_SCHEMA(NAME, ...)                                                                    \
  const std::shared_ptr<arrow::Schema>& NAME() {                                                    \
    static const auto* schema = new std::shared_ptr<arrow::Schema>(arrow::schema({__VA_ARGS__}));   \
    return *schema;                                                                                 \
  }

KERNEL_SCHEMA(GET_CATALOGS_SCHEMA, utf8("TABLE_CAT"))
KERNEL_SCHEMA(GET_SCHEMAS_SCHEMA, utf8("TABLE_SCHEM", false), utf8("TABLE_CATALOG"))
KERNEL_SCHEMA(GET_TABLES_SCHEMA, utf8("TABLE_CAT"), utf8("TABLE_SCHEM"), utf8("TABLE_NAME", false),
              utf8("TABLE_TYPE", false), utf8("REMARKS"), utf8("TYPE_CAT"), utf8("TYPE_SCHEM"), utf8("TYPE_NAME"),
              utf8("SELF_REFERENCING_COL_NAME"), utf8("REF_GENERATION"))
KERNEL_SCHEMA(GET_COLUMNS_SCHEMA, utf8("TABLE_CAT"), utf8("TABLE_SCHEM"), utf8("TABLE_NAME", false),
              utf8("COLUMN_NAME", false), i32("DATA_TYPE", false), utf8("TYPE_NAME", false), i32("COLUMN_SIZE"),
              arrow::field("BUFFER_LENGTH", arrow::int8()), i32("DECIMAL_DIGITS"), i32("NUM_PREC_RADIX"),
              i32("NULLABLE", false), utf8("REMARKS"), utf8("COLUMN_DEF"), i32("SQL_DATA_TYPE"),
              i32("SQL_DATETIME_SUB"), i32("CHAR_OCTET_LENGTH"), i32("ORDINAL_POSITION"),
              utf8("IS_NULLABLE", false), utf8("SCOPE_CATALOG"), utf8("SCOPE_SCHEMA"), utf8("SCOPE_TABLE"),
              i16("SOURCE_DATA_TYPE"), utf8("IS_AUTO_INCREMENT", false))
KERNEL_SCHEMA(GET_PRIMARY_KEYS_SCHEMA, utf8("TABLE_CAT"), utf8("TABLE_SCHEM"), utf8("TABLE_NAME", false),
              utf8("COLUMN_NAME", false), i32("KEY_SEQ"), utf8("PK_NAME"))
KERNEL_SCHEMA(GET_CROSS_REFERENCE_SCHEMA, utf8("PKTABLE_CAT"), utf8("PKTABLE_SCHEM"), utf8("PKTABLE_NAME", false),
              utf8("PKCOLUMN_NAME", false), utf8("FKTABLE_CAT"), utf8("FKTABLE_SCHEM"),
              utf8("FKTABLE_NAME", false), utf8("FKCOLUMN_NAME", false), i32("KEY_SEQ"), i16("UPDATE_RULE"),
              i16("DELETE_RULE"), utf8("FK_NAME"), utf8("PK_NAME"), i16("DEFERRABILITY"))
KERNEL_SCHEMA(GET_FUNCTIONS_SCHEMA, utf8("FUNCTION_CAT"), utf8("FUNCTION_SCHEM"), utf8("FUNCTION_NAME", false),
              utf8("REMARKS"), i16("FUNCTION_TYPE"), utf8("SPECIFIC_NAME"))
KERNEL_SCHEMA(GET_PROCEDURES_SCHEMA, utf8("PROCEDURE_CAT"), utf8("PROCEDURE_SCHEM"), utf8("PROCEDURE_NAME", false),
              utf8("RESERVED1"), utf8("RESERVED2"), utf8("RESERVED3"), utf8("REMARKS"), i16("PROCEDURE_TYPE"),
              utf8("SPECIFIC_NAME"))
KERNEL_SCHEMA(GET_PROCEDURE_COLUMNS_SCHEMA, utf8("PROCEDURE_CAT"), utf8("PROCEDURE_SCHEM"),
              utf8("PROCEDURE_NAME", false), utf8("COLUMN_NAME"), i16("COLUMN_TYPE", false),
              i32("DATA_TYPE", false), utf8("TYPE_NAME"), i32("PRECISION"), i32("LENGTH"), i16("SCALE"),
              i16("RADIX"), i32("NULLABLE", false), utf8("REMARKS"), utf8("COLUMN_DEF"), i32("SQL_DATA_TYPE"),
              i32("SQL_DATETIME_SUB"), i32("CHAR_OCTET_LENGTH"), i32("ORDINAL_POSITION", false),
              utf8("IS_NULLABLE"), utf8("SPECIFIC_NAME"))

#undef KERNEL_SCHEMA

Result<std::shared_ptr<arrow::Schema>> ThriftReshapingReader::schema(std::stop_token) { return schema_; }

Result<std::shared_ptr<arrow::RecordBatch>> ThriftReshapingReader::next_batch(std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->next_batch(std::move(stop)));
  if (!batch) return nullptr;
  return reshape_(*batch);
}

bool is_object_not_found(const kernel_error::Error& error) {
  if (error.sql_state && *error.sql_state == "42704") return true;
  for (std::string_view marker :
       {"NO_SUCH_CATALOG_EXCEPTION", "TABLE_OR_VIEW_NOT_FOUND", "SCHEMA_NOT_FOUND", "INVALID_PARAMETER_VALUE"}) {
    if (error.message_text.find(marker) != std::string::npos) return true;
  }
  return false;
}

Result<ArrayRef> utf8_column(const arrow::RecordBatch& batch, std::string_view name) {
  auto column = find_column(batch, name);
  if (!column) return null_utf8(batch.num_rows());
  if (column->type_id() == arrow::Type::STRING) return column;
  return cast_to_utf8(column, name);
}

Result<ArrayRef> int16_column(const arrow::RecordBatch& batch, std::string_view name) {
  return integer_column(batch, name, arrow::int16(), "Int16");
}

Result<ArrayRef> int32_column(const arrow::RecordBatch& batch, std::string_view name) {
  return integer_column(batch, name, arrow::int32(), "Int32");
}

Result<ArrayRef> utf8_column_or_empty(const arrow::RecordBatch& batch) {
  constexpr std::string_view name = "remarks";
  auto column = find_column(batch, name);
  if (!column) return constant_utf8(batch.num_rows(), "");
  KERNEL_ASSIGN_OR_RETURN(auto text, utf8_column(batch, name));
  auto strings = std::dynamic_pointer_cast<arrow::StringArray>(text);
  if (!strings) {
    return Err(data_loss(fmt::format("utf8_column_or_empty: column \"{}\" cast did not yield StringArray", name)));
  }
  arrow::StringBuilder builder;
  if (!builder.Reserve(strings->length()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < strings->length(); ++i) {
    auto appended = builder.Append(strings->IsValid(i) ? strings->GetView(i) : std::string_view());
    if (!appended.ok()) throw std::bad_alloc();
  }
  return *builder.Finish();
}

Result<ArrayRef> bool_string_to_yn_with_default(const arrow::RecordBatch& batch, std::string_view name,
                                                std::string_view default_text) {
  auto column = find_column(batch, name);
  if (!column) return constant_utf8(batch.num_rows(), default_text);
  KERNEL_ASSIGN_OR_RETURN(auto text, cast_to_utf8(column, name));
  auto strings = std::dynamic_pointer_cast<arrow::StringArray>(text);
  if (!strings) return Err(data_loss(fmt::format("{} cast did not yield StringArray", name)));
  arrow::StringBuilder builder;
  if (!builder.Reserve(strings->length()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < strings->length(); ++i) {
    std::string_view out = default_text;
    if (strings->IsValid(i)) {
      auto value = strings->GetView(i);
      if (value == "true") out = "YES";
      if (value == "false") out = "NO";
    }
    if (!builder.Append(out).ok()) throw std::bad_alloc();
  }
  return *builder.Finish();
}

std::optional<int> column_index(const arrow::Schema& schema) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == "isNullable") return i;
  }
  return std::nullopt;
}

ArrayRef constant_utf8(std::int64_t n, std::optional<std::string_view> text) {
  if (!text) return null_utf8(n);
  auto made = arrow::MakeArrayFromScalar(arrow::StringScalar(std::string(*text)), n);
  if (!made.ok()) throw std::bad_alloc();
  return *made;
}

ArrayRef null_int8(std::int64_t n) { return nulls_of(arrow::int8(), n); }
ArrayRef null_int16(std::int64_t n) { return nulls_of(arrow::int16(), n); }
ArrayRef null_int32(std::int64_t n) { return nulls_of(arrow::int32(), n); }
ArrayRef null_utf8(std::int64_t n) { return nulls_of(arrow::utf8(), n); }

Result<Batch> build_batch(const std::shared_ptr<arrow::Schema>& schema, std::vector<ArrayRef> columns,
                          std::string_view prefix) {
  auto refuse = [&](const std::string& reason) { return Err(data_loss(fmt::format("{}{}", prefix, reason))); };
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return refuse(fmt::format("number of columns {} does not match the schema's {} fields", columns.size(),
                              schema->num_fields()));
  }
  const std::int64_t rows = columns.empty() ? 0 : columns.front()->length();
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    const auto& column = columns[static_cast<std::size_t>(i)];
    if (!column->type()->Equals(*field->type())) {
      return refuse(fmt::format("column {} is {}, the field wants {}", field->name(), column->type()->ToString(),
                                field->type()->ToString()));
    }
    if (column->length() != rows) {
      return refuse(fmt::format("column {} has {} rows, the first column {}", field->name(), column->length(), rows));
    }
    if (!field->nullable() && column->null_count() > 0) {
      return refuse(fmt::format("column {} is not nullable but holds {} null(s)", field->name(),
                                column->null_count()));
    }
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

namespace {

// The rows of `batch` whose entry in `keep` is true; `what` names the step in errors.
Result<Batch> filter_rows(const arrow::RecordBatch& batch, arrow::BooleanBuilder& keep, std::string_view what) {
  auto selection = keep.Finish();
  if (!selection.ok()) throw std::bad_alloc();
  auto ready = util::init_arrow_compute();
  if (!ready) return Err(data_loss(fmt::format("{}: {}", what, ready.error().message_text)));
  std::vector<ArrayRef> columns;
  for (const auto& each : batch.columns()) {
    auto kept = arrow::compute::Filter(each, *selection);
    if (!kept.ok()) return Err(data_loss(fmt::format("{}: {}", what, kept.status().ToString())));
    columns.push_back(kept->make_array());
  }
  const std::int64_t rows = columns.empty() ? 0 : columns.front()->length();
  return arrow::RecordBatch::Make(batch.schema(), rows, std::move(columns));
}

}  // namespace

std::vector<ColumnPattern> column_patterns(
    std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> patterns) {
  std::vector<ColumnPattern> given;
  for (const auto& [column, pattern] : patterns) {
    if (pattern) given.push_back({std::string(column), metadata::sql::LikeMatcher(*pattern)});
  }
  return given;
}

Result<Batch> keep_matching_rows(const arrow::RecordBatch& batch, const std::vector<ColumnPattern>& patterns) {
  const std::int64_t n = batch.num_rows();
  arrow::BooleanBuilder keep;
  if (!keep.Reserve(n).ok()) throw std::bad_alloc();
  std::vector<std::shared_ptr<arrow::StringArray>> columns;
  for (const auto& pattern : patterns) {
    KERNEL_ASSIGN_OR_RETURN(auto column, utf8_column(batch, pattern.column));
    columns.push_back(std::static_pointer_cast<arrow::StringArray>(column));
  }
  bool all_kept = true;
  for (std::int64_t i = 0; i < n; ++i) {
    bool kept = true;
    for (std::size_t p = 0; p < patterns.size() && kept; ++p) {
      kept = columns[p]->IsNull(i) || patterns[p].matcher.matches(columns[p]->GetView(i));
    }
    all_kept = all_kept && kept;
    keep.UnsafeAppend(kept);
  }
  if (all_kept) return arrow::RecordBatch::Make(batch.schema(), n, batch.columns());
  return filter_rows(batch, keep, "filter by pattern");
}

Result<Batch> filter_tables_by_type(const arrow::RecordBatch& batch, const std::vector<std::string>& types) {
  auto column = find_column(batch, "TABLE_TYPE");
  if (!column) {
    return Err(data_loss("filter_tables_by_type: missing TABLE_TYPE"));
  }
  auto strings = std::dynamic_pointer_cast<arrow::StringArray>(column);
  if (!strings) return Err(data_loss("TABLE_TYPE is not Utf8"));
  arrow::BooleanBuilder mask;
  if (!mask.Reserve(strings->length()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < strings->length(); ++i) {
    bool keep = false;
    if (strings->IsValid(i)) {
      auto value = strings->GetView(i);
      for (const auto& wanted : types) {
        if (value.size() == wanted.size() &&
            std::equal(value.begin(), value.end(), wanted.begin(), [](char a, char b) {
              auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
              return fold(a) == fold(b);
            })) {
          keep = true;
          break;
        }
      }
    }
    mask.UnsafeAppend(keep);
  }
  return filter_rows(batch, mask, "filter_tables_by_type");
}

Result<Batch> sort_tables(const Batch& batch) {
  if (batch->num_rows() < 2) return batch;
  auto ready = util::init_arrow_compute();
  if (!ready) return Err(data_loss(fmt::format("sort_tables lexsort: {}", ready.error().message_text)));
  std::vector<arrow::compute::SortKey> keys;
  for (int column : {3, 0, 1, 2}) {
    keys.emplace_back(arrow::FieldRef(column), arrow::compute::SortOrder::Ascending,
                      arrow::compute::NullPlacement::AtStart);
  }
  arrow::compute::SortOptions options(std::move(keys));
  auto indices = arrow::compute::SortIndices(arrow::Datum(batch), options);
  if (!indices.ok()) return Err(data_loss(fmt::format("sort_tables lexsort: {}", indices.status().ToString())));
  std::vector<ArrayRef> columns;
  for (const auto& column : batch->columns()) {
    auto taken = arrow::compute::Take(*column, **indices);
    if (!taken.ok()) return Err(data_loss(fmt::format("sort_tables take: {}", taken.status().ToString())));
    columns.push_back(std::move(*taken));
  }
  auto sorted = arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
  auto valid = sorted->Validate();
  if (!valid.ok()) return Err(data_loss(fmt::format("sort_tables build: {}", valid.ToString())));
  return sorted;
}

}  // namespace metadata::thrift_shape
