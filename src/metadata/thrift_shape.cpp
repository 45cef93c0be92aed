/*
 * Reshapes catalog answers into the fixed column layouts that the KERNEL_SCHEMA accessors return.
 * ThriftReshapingReader pulls each batch from an inner reader and passes it through its reshape
 * function. The helpers here look a column up by name, convert it to Utf8, Int16 or Int32, or
 * supply a constant or all-null column when it is absent, and build_batch checks the assembled
 * columns against a schema. keep_matching_rows, filter_tables_by_type and sort_tables choose or
 * reorder rows and copy them with builders. Refused memory is thrown as std::bad_alloc, and
 * answers of the wrong shape become DataLoss errors.
 */
#include "metadata/thrift_shape.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <arrow/api.h>
#include <arrow/util/formatting.h>
#include <fmt/format.h>

#include "runtime/fault.hpp"
#include "util/catch_all.hpp"

// Arrow's compute functions are not used here: their executor takes memory
// inside frames of its own that cannot throw, so one refused allocation
// would end the process. These tables are small; they are converted, filtered
// and sorted by hand, with builders.

namespace metadata::thrift_shape {

namespace {

// Every refusal of an answer's shape in this file is reported as this DataLoss error, carrying the
// message given.
kernel_error::Error data_loss(std::string_view message) { return kernel_error::Error::data_loss().message(message); }

// A builder's or maker's failure here is refused memory, which leaves as
// std::bad_alloc (the reading turns it into ResourceExhausted); any other
// would be a fault of this code.
void check(const arrow::Status& status) {
  // Out-of-memory is tested before ok(), so only failures other than refused memory become
  // logic_error.
  if (status.IsOutOfMemory()) throw std::bad_alloc();
  if (!status.ok()) throw std::logic_error(status.ToString());
}
template <typename T>
T check(arrow::Result<T> result) {
  check(result.status());
  return std::move(result).ValueUnsafe();
}

std::shared_ptr<arrow::Field> utf8(const char* name, bool nullable = true) {
  return arrow::field(name, arrow::utf8(), nullable);
}
std::shared_ptr<arrow::Field> i16(const char* name, bool nullable = true) {
  return arrow::field(name, arrow::int16(), nullable);
}
std::shared_ptr<arrow::Field> i32(const char* name, bool nullable = true) {
  return arrow::field(name, arrow::int32(), nullable);
}

// An all-null array of the given type and length, used when an answer lacks an expected column.
ArrayRef nulls_of(const std::shared_ptr<arrow::DataType>& type, std::int64_t n) {
  return check(arrow::MakeArrayOfNull(type, n));
}

// Linear search by exact, case-sensitive name; the first field with that name wins, and nullptr
// means the batch has no such column.
std::shared_ptr<arrow::Array> find_column(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& fields = batch.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return batch.column(static_cast<int>(i));
  }
  return nullptr;
}

// Row i of a text column (Utf8, LargeUtf8 or Utf8View); nullopt for any other type.
std::optional<std::string_view> text_at(const arrow::Array& array, std::int64_t i) {
  // Callers rely on nullopt to separate text columns from the rest: integer_at tries parsing first
  // and only falls back to the numeric cases when this returns nullopt.
  switch (array.type_id()) {
    case arrow::Type::STRING:
      return static_cast<const arrow::StringArray&>(array).GetView(i);
    case arrow::Type::LARGE_STRING:
      return static_cast<const arrow::LargeStringArray&>(array).GetView(i);
    case arrow::Type::STRING_VIEW:
      return static_cast<const arrow::StringViewArray&>(array).GetView(i);
    default:
      return std::nullopt;
  }
}

// Each value as Arrow's own formatter writes it (the text a cast gives).
template <typename ArrowType>
ArrayRef formatted(const arrow::Array& array) {
  using Values = typename arrow::TypeTraits<ArrowType>::ArrayType;
  // The caller picks ArrowType from the array's type id, so this downcast matches the array's real
  // class.
  const auto& values = static_cast<const Values&>(array);
  arrow::internal::StringFormatter<ArrowType> format(array.type().get());
  arrow::StringBuilder builder;
  // Reserving one slot per row is what allows UnsafeAppendNull on the null path; the formatted
  // text still goes through the checked Append.
  check(builder.Reserve(array.length()));
  for (std::int64_t i = 0; i < array.length(); ++i) {
    if (array.IsNull(i)) {
      builder.UnsafeAppendNull();
    } else if constexpr (arrow::is_decimal_type<ArrowType>::value) {
      using Decimal = typename arrow::TypeTraits<ArrowType>::CType;
      // Decimal arrays give raw bytes from GetValue, so those bytes are wrapped in the decimal
      // value type before formatting; other types format Value(i) directly.
      check(format(Decimal(values.GetValue(i)), [&](std::string_view text) { return builder.Append(text); }));
    } else {
      check(format(values.Value(i), [&](std::string_view text) { return builder.Append(text); }));
    }
  }
  return check(builder.Finish());
}

}  // namespace

// Converts a column into a Utf8 array of the same length, with nulls kept as nulls. Utf8 is
// returned unchanged. LargeUtf8 and Utf8View are copied row by row. A null-typed column becomes
// all-null Utf8, and booleans, integers, floats, decimals and dates are written as text by Arrow's
// formatter. Any other type gives nullptr, which cast_to_utf8 turns into DataLoss.
ArrayRef texts_of(const ArrayRef& array) {
  switch (array->type_id()) {
    case arrow::Type::STRING:
      return array;
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW: {
      arrow::StringBuilder builder;
      check(builder.Reserve(array->length()));
      for (std::int64_t i = 0; i < array->length(); ++i) {
        if (array->IsNull(i)) {
          builder.UnsafeAppendNull();
        } else {
          // The type is one of text_at's text cases here, so the optional is always set.
          check(builder.Append(*text_at(*array, i)));
        }
      }
      return check(builder.Finish());
    }
    case arrow::Type::NA: return nulls_of(arrow::utf8(), array->length());
    case arrow::Type::BOOL: return formatted<arrow::BooleanType>(*array);
    case arrow::Type::INT8: return formatted<arrow::Int8Type>(*array);
    case arrow::Type::INT16: return formatted<arrow::Int16Type>(*array);
    case arrow::Type::INT32: return formatted<arrow::Int32Type>(*array);
    case arrow::Type::INT64: return formatted<arrow::Int64Type>(*array);
    case arrow::Type::UINT8: return formatted<arrow::UInt8Type>(*array);
    case arrow::Type::UINT16: return formatted<arrow::UInt16Type>(*array);
    case arrow::Type::UINT32: return formatted<arrow::UInt32Type>(*array);
    case arrow::Type::UINT64: return formatted<arrow::UInt64Type>(*array);
    case arrow::Type::FLOAT: return formatted<arrow::FloatType>(*array);
    case arrow::Type::DOUBLE: return formatted<arrow::DoubleType>(*array);
    case arrow::Type::DECIMAL128: return formatted<arrow::Decimal128Type>(*array);
    case arrow::Type::DECIMAL256: return formatted<arrow::Decimal256Type>(*array);
    case arrow::Type::DATE32: return formatted<arrow::Date32Type>(*array);
    case arrow::Type::DATE64: return formatted<arrow::Date64Type>(*array);
    default: return nullptr;
  }
}

namespace {

template <typename Int>
bool fits(std::int64_t v) {
  return v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max();
}

template <typename ArrowType>
std::optional<std::int64_t> integer_of(const arrow::Array& array, std::int64_t i) {
  auto value = static_cast<const arrow::NumericArray<ArrowType>&>(array).Value(i);
  // Only unsigned sources can go past int64; a UInt64 value above 9223372036854775807 gives
  // nullopt and does not wrap to a negative number.
  if constexpr (std::is_unsigned_v<decltype(value)>) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// Row i as a whole number: nullopt for a null, a text that is not a decimal
// integer, a float that is not a whole number of the target's range, or an
// integer beyond int64.
template <typename CType>
std::optional<std::int64_t> integer_at(const arrow::Array& array, std::int64_t i) {
  if (array.IsNull(i)) return std::nullopt;
  // Text is parsed as a whole base-10 integer: "42" gives 42, but "42abc", " 42", "+5" and "" give
  // nullopt, because from_chars must succeed and also consume every character.
  if (auto text = text_at(array, i)) {
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    if (ec == std::errc() && end == text->data() + text->size()) return parsed;
    return std::nullopt;
  }
  switch (array.type_id()) {
    // A boolean counts as 1 for true and 0 for false.
    case arrow::Type::BOOL: return static_cast<const arrow::BooleanArray&>(array).Value(i) ? 1 : 0;
    case arrow::Type::INT8: return integer_of<arrow::Int8Type>(array, i);
    case arrow::Type::INT16: return integer_of<arrow::Int16Type>(array, i);
    case arrow::Type::INT32: return integer_of<arrow::Int32Type>(array, i);
    case arrow::Type::INT64: return integer_of<arrow::Int64Type>(array, i);
    case arrow::Type::UINT8: return integer_of<arrow::UInt8Type>(array, i);
    case arrow::Type::UINT16: return integer_of<arrow::UInt16Type>(array, i);
    case arrow::Type::UINT32: return integer_of<arrow::UInt32Type>(array, i);
    case arrow::Type::UINT64: return integer_of<arrow::UInt64Type>(array, i);
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE: {
      const double v = array.type_id() == arrow::Type::FLOAT ? static_cast<const arrow::FloatArray&>(array).Value(i)
                                                             : static_cast<const arrow::DoubleArray&>(array).Value(i);
      // A float must be whole and within CType's range: 3.0 gives 3, 3.5 gives nullopt, and 1e6
      // gives nullopt when CType is int16_t. NaN never equals its trunc, so it is rejected as
      // well.
      if (std::trunc(v) != v || v < std::numeric_limits<CType>::min() || v > std::numeric_limits<CType>::max())
        return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

// The source types to_integer accepts: every integer and floating type, bool, the null type and
// the three text types.
bool widens(arrow::Type::type id) {
  return arrow::is_integer(id) || arrow::is_floating(id) || id == arrow::Type::BOOL || id == arrow::Type::NA ||
         id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

// An integer column of the target width: values it cannot hold, and texts
// that are not integers, become null.
template <typename ArrowType>
Result<ArrayRef> to_integer(const ArrayRef& array, std::string_view name, std::string_view type_label) {
  using CType = typename ArrowType::c_type;
  // Any other source type, such as a date or a decimal, refuses the whole answer as DataLoss; it
  // does not null every row.
  if (!widens(array->type_id())) {
    return Err(data_loss(fmt::format("unexpected non-{} type for SHOW response column \"{}\": {}", type_label, name,
                                     array->type()->ToString())));
  }
  arrow::NumericBuilder<ArrowType> builder;
  // Reserving one slot per row allows the unchecked appends in the loop below.
  check(builder.Reserve(array->length()));
  for (std::int64_t i = 0; i < array->length(); ++i) {
    // A value that is null, not an integer, or outside the target range becomes a null in its row,
    // so the column keeps its length; an Int64 70000 becomes null in an Int16 column.
    auto value = integer_at<CType>(*array, i);
    if (value && fits<CType>(*value)) {
      builder.UnsafeAppend(static_cast<CType>(*value));
    } else {
      builder.UnsafeAppendNull();
    }
  }
  return check(builder.Finish());
}

// A missing column gives nulls of the target type, a column already of exactly that type is
// returned as it is, and anything else is converted. Only an int16 target takes the Int16 path;
// every other target converts to Int32.
Result<ArrayRef> integer_column(const arrow::RecordBatch& batch, std::string_view name,
                                const std::shared_ptr<arrow::DataType>& type, std::string_view type_label) {
  auto column = find_column(batch, name);
  if (!column) return nulls_of(type, batch.num_rows());
  if (column->type()->Equals(*type)) return column;
  return type->id() == arrow::Type::INT16 ? to_integer<arrow::Int16Type>(column, name, type_label)
                                          : to_integer<arrow::Int32Type>(column, name, type_label);
}

// The column as a Utf8 array (always converted, as the nullability rules need).
Result<ArrayRef> cast_to_utf8(const ArrayRef& column, std::string_view name) {
  auto converted = texts_of(column);
  if (!converted) {
    return Err(data_loss(fmt::format("unexpected non-Utf8 type for SHOW response column \"{}\": {}", name,
                                     column->type()->ToString())));
  }
  return converted;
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

// A null batch from the inner reader marks the end and is passed on without calling reshape_. An
// error from the inner reader is returned before any reshaping.
Result<std::shared_ptr<arrow::RecordBatch>> ThriftReshapingReader::next_batch(std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto batch, inner_->next_batch(std::move(stop)));
  if (!batch) return nullptr;
  // A throw from the reshape step that KERNEL_CATCH_ALL catches, including the bad_alloc and
  // logic_error raised by the helpers, is returned through fault_error as an error result with
  // this context.
  try {
    return reshape_(*batch);
  } KERNEL_CATCH_ALL {
    return Err(util::runtime::fault_error(std::current_exception(), "reshaping a catalog answer"));
  }
}

// True when the SQL state is exactly "42704", or when the message contains any of the listed
// markers. The marker test is a case-sensitive substring search, so a marker anywhere in the text
// counts.
bool is_object_not_found(const kernel_error::Error& error) {
  if (error.sql_state && *error.sql_state == "42704") return true;
  for (std::string_view marker :
       {"NO_SUCH_CATALOG_EXCEPTION", "TABLE_OR_VIEW_NOT_FOUND", "SCHEMA_NOT_FOUND", "INVALID_PARAMETER_VALUE"}) {
    if (error.message_text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// A missing column gives all-null Utf8 sized to the batch, Utf8 is returned as it is, and other
// types are converted by texts_of or refused as DataLoss.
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

// Reads only the column named "remarks". When it is absent, every row gets an empty string. When
// it is present, it is converted to Utf8 and each null is replaced by an empty string, so the
// result never holds nulls.
Result<ArrayRef> utf8_column_or_empty(const arrow::RecordBatch& batch) {
  constexpr std::string_view name = "remarks";
  auto column = find_column(batch, name);
  if (!column) return constant_utf8(batch.num_rows(), "");
  KERNEL_ASSIGN_OR_RETURN(auto text, utf8_column(batch, name));
  // The result of utf8_column is either the source Utf8 array or one built with StringBuilder; the
  // check turns any other outcome into DataLoss and avoids a null dereference.
  auto strings = std::dynamic_pointer_cast<arrow::StringArray>(text);
  if (!strings) {
    return Err(data_loss(fmt::format("utf8_column_or_empty: column \"{}\" cast did not yield StringArray", name)));
  }
  arrow::StringBuilder builder;
  check(builder.Reserve(strings->length()));
  for (std::int64_t i = 0; i < strings->length(); ++i) {
    check(builder.Append(strings->IsValid(i) ? strings->GetView(i) : std::string_view()));
  }
  return check(builder.Finish());
}

// Maps the text "true" to YES and "false" to NO, by exact case-sensitive match. Nulls and every
// other value, such as "TRUE" or "1", give default_text, and a missing column gives default_text
// on every row. A boolean column goes through texts_of first, so its values are matched as text.
Result<ArrayRef> bool_string_to_yn_with_default(const arrow::RecordBatch& batch, std::string_view name,
                                                std::string_view default_text) {
  auto column = find_column(batch, name);
  if (!column) return constant_utf8(batch.num_rows(), default_text);
  KERNEL_ASSIGN_OR_RETURN(auto text, cast_to_utf8(column, name));
  auto strings = std::dynamic_pointer_cast<arrow::StringArray>(text);
  if (!strings) return Err(data_loss(fmt::format("{} cast did not yield StringArray", name)));
  arrow::StringBuilder builder;
  check(builder.Reserve(strings->length()));
  for (std::int64_t i = 0; i < strings->length(); ++i) {
    std::string_view out = default_text;
    if (strings->IsValid(i)) {
      auto value = strings->GetView(i);
      if (value == "true") out = "YES";
      if (value == "false") out = "NO";
    }
    check(builder.Append(out));
  }
  return check(builder.Finish());
}

// Position of the first field named "isNullable", or nullopt when the schema has none.
std::optional<int> column_index(const arrow::Schema& schema) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == "isNullable") return i;
  }
  return std::nullopt;
}

// A null text gives n nulls; otherwise the result is n copies of the text, so (3, "") gives three
// empty strings and no nulls.
ArrayRef constant_utf8(std::int64_t n, std::optional<std::string_view> text) {
  if (!text) return null_utf8(n);
  return check(arrow::MakeArrayFromScalar(arrow::StringScalar(std::string(*text)), n));
}

ArrayRef null_int8(std::int64_t n) { return nulls_of(arrow::int8(), n); }
ArrayRef null_int16(std::int64_t n) { return nulls_of(arrow::int16(), n); }
ArrayRef null_int32(std::int64_t n) { return nulls_of(arrow::int32(), n); }
ArrayRef null_utf8(std::int64_t n) { return nulls_of(arrow::utf8(), n); }

// Checks the columns against the schema before making the batch: the count, the exact type per
// field, equal lengths measured against the first column, and no nulls in non-nullable fields.
// Each failure is DataLoss with prefix placed before the reason. With an empty schema and no
// columns, the batch has zero rows.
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

// The rows of `array` at `rows`, in that order; runs of neighbouring rows
// are copied at once. A type the builders cannot copy is DataLoss naming `what`.
Result<ArrayRef> take_rows(const ArrayRef& array, const std::vector<std::int64_t>& rows, std::string_view what) {
  // The copying runs inside a lambda that returns arrow::Status, so the ARROW_ macros can be used;
  // the status is then sorted into bad_alloc or DataLoss.
  ArrayRef taken;
  arrow::Status copied = [&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto builder, arrow::MakeBuilder(array->type()));
    ARROW_RETURN_NOT_OK(builder->Reserve(static_cast<std::int64_t>(rows.size())));
    const arrow::ArraySpan span(*array->data());
    // Rows are grouped into runs of consecutive indices: {4,5,6,9} makes two slice copies, three
    // rows from 4 and one from 9. Out-of-order or repeated indices simply start new runs.
    for (std::size_t first = 0; first < rows.size();) {
      std::size_t end = first + 1;
      while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
      ARROW_RETURN_NOT_OK(builder->AppendArraySlice(span, rows[first], static_cast<std::int64_t>(end - first)));
      first = end;
    }
    ARROW_ASSIGN_OR_RAISE(taken, builder->Finish());
    // A built array whose type differs from the source's is refused, so taken columns always fit
    // the batch's unchanged schema.
    if (taken->type()->Equals(*array->type())) return arrow::Status::OK();
    return arrow::Status::NotImplemented("rows of ", array->type()->ToString(), " cannot be copied");
  }();
  if (copied.IsOutOfMemory()) throw std::bad_alloc();
  if (!copied.ok()) return Err(data_loss(fmt::format("{}: {}", what, copied.ToString())));
  return taken;
}

// The batch with only the rows at `rows`, in that order.
Result<Batch> take_batch(const arrow::RecordBatch& batch, const std::vector<std::int64_t>& rows,
                         std::string_view what) {
  // Every column is taken with the same row list, so all columns end with rows.size() rows and the
  // source schema can be reused.
  std::vector<ArrayRef> columns;
  columns.reserve(static_cast<std::size_t>(batch.num_columns()));
  for (const auto& column : batch.columns()) {
    KERNEL_ASSIGN_OR_RETURN(auto taken, take_rows(column, rows, what));
    columns.push_back(std::move(taken));
  }
  return arrow::RecordBatch::Make(batch.schema(), static_cast<std::int64_t>(rows.size()), std::move(columns));
}

}  // namespace

// Entries whose pattern is nullopt are dropped, so an absent pattern filters nothing; each
// remaining pattern is compiled once into a LikeMatcher.
std::vector<ColumnPattern> column_patterns(
    std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> patterns) {
  std::vector<ColumnPattern> given;
  for (const auto& [column, pattern] : patterns) {
    if (pattern) given.push_back({std::string(column), metadata::sql::LikeMatcher(*pattern)});
  }
  return given;
}

// A row is kept when, for each pattern, its column is null there or the text matches, and an empty
// pattern list keeps every row. The columns are fetched and converted once, before the row loop; a
// missing column is all nulls and so matches every row.
Result<Batch> keep_matching_rows(const arrow::RecordBatch& batch, const std::vector<ColumnPattern>& patterns) {
  const std::int64_t n = batch.num_rows();
  std::vector<std::int64_t> kept_rows;
  kept_rows.reserve(static_cast<std::size_t>(n));
  std::vector<std::shared_ptr<arrow::StringArray>> columns;
  for (const auto& pattern : patterns) {
    KERNEL_ASSIGN_OR_RETURN(auto column, utf8_column(batch, pattern.column));
    columns.push_back(std::static_pointer_cast<arrow::StringArray>(column));
  }
  for (std::int64_t i = 0; i < n; ++i) {
    bool kept = true;
    for (std::size_t p = 0; p < patterns.size() && kept; ++p) {
      kept = columns[p]->IsNull(i) || patterns[p].matcher.matches(columns[p]->GetView(i));
    }
    if (kept) kept_rows.push_back(i);
  }
  // When no row was dropped, the original columns are reused and nothing is copied.
  if (static_cast<std::int64_t>(kept_rows.size()) == n) {
    return arrow::RecordBatch::Make(batch.schema(), n, batch.columns());
  }
  return take_batch(batch, kept_rows, "filter by pattern");
}

// Keeps rows whose TABLE_TYPE equals one of types, folding only ASCII A to Z, so "view" matches
// "VIEW" while accented letters must match exactly. A null type, or an empty types list, drops the
// row. The column must already be Utf8.
Result<Batch> filter_tables_by_type(const arrow::RecordBatch& batch, const std::vector<std::string>& types) {
  auto column = find_column(batch, "TABLE_TYPE");
  if (!column) {
    return Err(data_loss("filter_tables_by_type: missing TABLE_TYPE"));
  }
  auto strings = std::dynamic_pointer_cast<arrow::StringArray>(column);
  if (!strings) return Err(data_loss("TABLE_TYPE is not Utf8"));
  std::vector<std::int64_t> kept;
  kept.reserve(static_cast<std::size_t>(strings->length()));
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
    if (keep) kept.push_back(i);
  }
  return take_batch(batch, kept, "filter_tables_by_type");
}

// Orders rows by the columns at zero-based positions 3, 0, 1 and 2 in that priority, comparing
// bytes and placing nulls ahead of any value. A batch with fewer than two rows is returned
// unchanged, and its columns are not checked.
Result<Batch> sort_tables(const Batch& batch) {
  if (batch->num_rows() < 2) return batch;
  std::vector<std::shared_ptr<arrow::StringArray>> keys;
  for (int column : {3, 0, 1, 2}) {
    if (column >= batch->num_columns() || batch->column(column)->type_id() != arrow::Type::STRING) {
      return Err(data_loss(fmt::format("sort_tables lexsort: column {} is not Utf8", column)));
    }
    keys.push_back(std::static_pointer_cast<arrow::StringArray>(batch->column(column)));
  }
  std::vector<std::int64_t> order(static_cast<std::size_t>(batch->num_rows()));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
  // Ascending by bytes, nulls first; equal rows keep their order.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    for (const auto& key : keys) {
      const bool a_null = key->IsNull(a);
      const bool b_null = key->IsNull(b);
      if (a_null != b_null) return a_null;
      if (a_null) continue;
      const int compared = key->GetView(a).compare(key->GetView(b));
      if (compared != 0) return compared < 0;
    }
    return false;
  });
  // The rows are copied in the sorted order, and the copy is validated before it is returned.
  KERNEL_ASSIGN_OR_RETURN(auto sorted, take_batch(*batch, order, "sort_tables take"));
  auto valid = sorted->Validate();
  if (!valid.ok()) return Err(data_loss(fmt::format("sort_tables build: {}", valid.ToString())));
  return sorted;
}

}  // namespace metadata::thrift_shape
