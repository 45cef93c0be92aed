// The reshape function of each catalog call: server columns by name into the
// call's fixed schema, in the order of that schema.
#include <new>

#include <arrow/api.h>
#include <fmt/format.h>

#include "metadata/thrift_shape.hpp"
#include "metadata/type_mapping.hpp"
#include "util/text.hpp"

namespace metadata::thrift_shape {

namespace {

// Scans the fields for an exact name match, so a name that appears more than once still counts as
// present. The reshape functions use this to choose between the server's column and a substitute.
bool has_column(const arrow::RecordBatch& batch, std::string_view name) {
  for (const auto& field : batch.schema()->fields()) {
    if (field->name() == name) return true;
  }
  return false;
}

// The server's catalog column when present, else the requested catalog (or nulls).
Result<ArrayRef> catalog_column(const arrow::RecordBatch& batch, std::string_view name,
                                std::optional<std::string_view> catalog) {
  // A present column wins even when all its values are null. Only an absent column lets the
  // requested catalog fill every row, and a nullopt catalog gives n nulls.
  if (has_column(batch, name)) return utf8_column(batch, name);
  return constant_utf8(batch.num_rows(), catalog);
}

// A fixed-width builder's array; finishing fails only when memory is refused.
ArrayRef finished(arrow::ArrayBuilder& builder) {
  // A failed Finish is turned into std::bad_alloc, so it leaves by the exception path that the
  // reshaping reader reports as ResourceExhausted rather than as DataLoss.
  auto done = builder.Finish();
  if (!done.ok()) throw std::bad_alloc();
  return *done;
}

// Builds an Int16 array only for an INT16 type; any other type gets an Int32 array. The value is
// narrowed by static_cast. Callers pass (int16, 1) and (int32, 2), and both fit.
ArrayRef constant_int(const std::shared_ptr<arrow::DataType>& type, std::int64_t n, std::int64_t value) {
  std::shared_ptr<arrow::Scalar> scalar;
  if (type->id() == arrow::Type::INT16) {
    scalar = std::make_shared<arrow::Int16Scalar>(static_cast<std::int16_t>(value));
  } else {
    scalar = std::make_shared<arrow::Int32Scalar>(static_cast<std::int32_t>(value));
  }
  auto made = arrow::MakeArrayFromScalar(*scalar, n);
  if (!made.ok()) throw std::bad_alloc();  // its only failure: memory
  return *made;
}

// The type code of each row's type text; 1111 for a null row.
ArrayRef xdbc_codes(const ArrayRef& type_texts) {
  // The unchecked cast needs a Utf8 array, which callers get from utf8_column.
  const auto& texts = static_cast<const arrow::StringArray&>(*type_texts);
  arrow::Int32Builder builder;
  // Reserving the full length first is what lets UnsafeAppend skip its capacity checks.
  if (!builder.Reserve(texts.length()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < texts.length(); ++i) {
    // An unknown name also comes back as 1111 from the lookup. So "decimal(10,2)" gives 3, while
    // "geometry" and a null row both give 1111.
    builder.UnsafeAppend(texts.IsValid(i) ? metadata::type_mapping::selvandrix_type_to_xdbc(texts.GetView(i)) : 1111);
  }
  return finished(builder);
}

// The rule returns an optional for each row: a value is appended and nullopt becomes a null. The
// Builder must accept the rule's value type in UnsafeAppend.
template <typename Builder, typename Rule>
ArrayRef per_row(std::int64_t n, Rule rule) {
  Builder builder;
  if (!builder.Reserve(n).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < n; ++i) {
    auto value = rule(i);
    if (value) {
      builder.UnsafeAppend(*value);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  return finished(builder);
}

// The downcast is unchecked, so it is valid only on Utf8 arrays such as utf8_column returns.
const arrow::StringArray& strings(const ArrayRef& array) { return static_cast<const arrow::StringArray&>(*array); }

// Nulls are checked before GetView, whose bytes at a null slot carry no meaning. The optional
// result lets callers compare with == and a literal.
std::optional<std::string_view> text_at(const ArrayRef& array, std::int64_t i) {
  if (array->IsNull(i)) return std::nullopt;
  return strings(array).GetView(i);
}

}  // namespace

// A missing "catalog" column yields n nulls. build_batch then accepts or refuses them according to
// the schema field's nullability.
Result<Batch> reshape_catalogs(const arrow::RecordBatch& batch) {
  KERNEL_ASSIGN_OR_RETURN(auto catalog, utf8_column(batch, "catalog"));
  return build_batch(GET_CATALOGS_SCHEMA(), {catalog}, "reshape catalogs: ");
}

Result<Batch> reshape_schemas(const arrow::RecordBatch& batch, std::optional<std::string_view> catalog) {
  KERNEL_ASSIGN_OR_RETURN(auto schema, utf8_column(batch, "databaseName"));
  KERNEL_ASSIGN_OR_RETURN(auto catalogs, catalog_column(batch, "catalog", catalog));
  return build_batch(GET_SCHEMAS_SCHEMA(), {schema, catalogs}, "reshape schemas: ");
}

// Filtering comes after build_batch because filter_tables_by_type reads the shaped TABLE_TYPE
// column. Sorting comes last, so the filtered rows are the ones ordered.
Result<Batch> reshape_tables(const arrow::RecordBatch& batch, std::optional<std::string_view> catalog,
                             const std::optional<std::vector<std::string>>& table_types) {
  const std::int64_t n = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto catalogs, catalog_column(batch, "catalogName", catalog));
  KERNEL_ASSIGN_OR_RETURN(auto schemas, utf8_column(batch, "namespace"));
  KERNEL_ASSIGN_OR_RETURN(auto names, utf8_column(batch, "tableName"));
  ArrayRef types;
  // A present tableType column keeps its nulls. Only an absent column makes every row "TABLE".
  if (has_column(batch, "tableType")) {
    KERNEL_ASSIGN_OR_RETURN(types, utf8_column(batch, "tableType"));
  } else {
    types = constant_utf8(n, "TABLE");
  }
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column_or_empty(batch));
  KERNEL_ASSIGN_OR_RETURN(auto shaped, build_batch(GET_TABLES_SCHEMA(),
                                                   {catalogs, schemas, names, types, remarks, null_utf8(n),
                                                    null_utf8(n), null_utf8(n), null_utf8(n), null_utf8(n)},
                                                   "reshape tables: "));
  // A present but empty type list is still handed to the filter; only nullopt skips filtering.
  if (table_types) {
    KERNEL_ASSIGN_OR_RETURN(shaped, filter_tables_by_type(*shaped, *table_types));
  }
  return sort_tables(shaped);
}

Result<Batch> reshape_columns(const arrow::RecordBatch& batch, std::optional<std::string_view> catalog) {
  const std::int64_t n = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto catalogs, catalog_column(batch, "catalogName", catalog));
  KERNEL_ASSIGN_OR_RETURN(auto schemas, utf8_column(batch, "namespace"));
  KERNEL_ASSIGN_OR_RETURN(auto tables, utf8_column(batch, "tableName"));
  KERNEL_ASSIGN_OR_RETURN(auto names, utf8_column(batch, "col_name"));
  KERNEL_ASSIGN_OR_RETURN(auto type_names, utf8_column(batch, "columnType"));
  // Computed from the type texts before those texts are placed in the batch, so both columns
  // describe the same rows.
  auto data_types = xdbc_codes(type_names);
  KERNEL_ASSIGN_OR_RETURN(auto sizes, int32_column(batch, "columnSize"));
  KERNEL_ASSIGN_OR_RETURN(auto digits, int32_column(batch, "decimalDigits"));
  KERNEL_ASSIGN_OR_RETURN(auto radix, int32_column(batch, "radix"));

  ArrayRef nullable;
  // The same isNullable column is read twice: here as a code 1/0/2, and below as a YES/NO text.
  if (auto index = column_index(*batch.schema())) {
    const auto& column = batch.column(*index);
    // texts_of also turns booleans into "true" or "false", so a boolean column maps true to 1. A
    // numeric 1 becomes the text "1" and maps to 2.
    auto converted = texts_of(column);
    // A type with no text form is refused as DataLoss rather than treated as unknown.
    if (!converted) {
      return Err(kernel_error::Error::data_loss().message(
          fmt::format("cast isNullable: no text form for {}", column->type()->ToString())));
    }
    // texts_of returns Utf8 whenever it returns non-null, so the cast holds.
    auto texts = std::static_pointer_cast<arrow::StringArray>(converted);
    nullable = per_row<arrow::Int32Builder>(n, [&](std::int64_t i) -> std::optional<std::int32_t> {
      // Only the exact lower-case texts count, so "TRUE" or "yes" gives 2, the same as a null.
      if (texts->IsNull(i)) return 2;
      auto value = texts->GetView(i);
      return value == "true" ? 1 : value == "false" ? 0 : 2;
    });
  } else {
    nullable = constant_int(arrow::int32(), n, 2);
  }
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column_or_empty(batch));
  KERNEL_ASSIGN_OR_RETURN(auto ordinals, int32_column(batch, "ordinalPosition"));
  // For isNullable, anything but "true" or "false" becomes an empty text; for isAutoIncrement it
  // becomes "NO".
  KERNEL_ASSIGN_OR_RETURN(auto is_nullable, bool_string_to_yn_with_default(batch, "isNullable", ""));
  KERNEL_ASSIGN_OR_RETURN(auto auto_increment, bool_string_to_yn_with_default(batch, "isAutoIncrement", "NO"));
  // Twenty-three columns in the schema's order. build_batch refuses a mismatch in count, type or
  // length.
  return build_batch(GET_COLUMNS_SCHEMA(),
                     {catalogs, schemas, tables, names, data_types, type_names, sizes, null_int8(n), digits, radix,
                      nullable, remarks, null_utf8(n), null_int32(n), null_int32(n), null_int32(n), ordinals,
                      is_nullable, null_utf8(n), null_utf8(n), null_utf8(n), null_int16(n), auto_increment},
                     "reshape columns: ");
}

// Every column comes from the server; an absent one becomes n nulls.
Result<Batch> reshape_primary_keys(const arrow::RecordBatch& batch) {
  KERNEL_ASSIGN_OR_RETURN(auto catalogs, utf8_column(batch, "catalogName"));
  KERNEL_ASSIGN_OR_RETURN(auto schemas, utf8_column(batch, "namespace"));
  KERNEL_ASSIGN_OR_RETURN(auto tables, utf8_column(batch, "tableName"));
  KERNEL_ASSIGN_OR_RETURN(auto columns, utf8_column(batch, "col_name"));
  KERNEL_ASSIGN_OR_RETURN(auto sequence, int32_column(batch, "keySeq"));
  KERNEL_ASSIGN_OR_RETURN(auto names, utf8_column(batch, "constraintName"));
  return build_batch(GET_PRIMARY_KEYS_SCHEMA(), {catalogs, schemas, tables, columns, sequence, names},
                     "reshape primary_keys: ");
}

// The parent key columns come first, then the referencing ones. Two null Int16 columns sit between
// keySeq and constraintName, and one null text follows it.
Result<Batch> reshape_foreign_keys(const arrow::RecordBatch& batch) {
  const std::int64_t n = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto pk_catalogs, utf8_column(batch, "parentCatalogName"));
  KERNEL_ASSIGN_OR_RETURN(auto pk_schemas, utf8_column(batch, "parentNamespace"));
  KERNEL_ASSIGN_OR_RETURN(auto pk_tables, utf8_column(batch, "parentTableName"));
  KERNEL_ASSIGN_OR_RETURN(auto pk_columns, utf8_column(batch, "parentColName"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_catalogs, utf8_column(batch, "catalogName"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_schemas, utf8_column(batch, "namespace"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_tables, utf8_column(batch, "tableName"));
  KERNEL_ASSIGN_OR_RETURN(auto fk_columns, utf8_column(batch, "col_name"));
  KERNEL_ASSIGN_OR_RETURN(auto sequence, int32_column(batch, "keySeq"));
  KERNEL_ASSIGN_OR_RETURN(auto names, utf8_column(batch, "constraintName"));
  KERNEL_ASSIGN_OR_RETURN(auto deferrability, int16_column(batch, "deferrability"));
  return build_batch(GET_CROSS_REFERENCE_SCHEMA(),
                     {pk_catalogs, pk_schemas, pk_tables, pk_columns, fk_catalogs, fk_schemas, fk_tables, fk_columns,
                      sequence, null_int16(n), null_int16(n), names, null_utf8(n), deferrability},
                     "reshape foreign_keys: ");
}

// The fifth column is the constant Int16 value 1 on every row.
Result<Batch> reshape_functions(const arrow::RecordBatch& batch) {
  KERNEL_ASSIGN_OR_RETURN(auto catalogs, utf8_column(batch, "routine_catalog"));
  KERNEL_ASSIGN_OR_RETURN(auto schemas, utf8_column(batch, "routine_schema"));
  KERNEL_ASSIGN_OR_RETURN(auto names, utf8_column(batch, "routine_name"));
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column(batch, "comment"));
  KERNEL_ASSIGN_OR_RETURN(auto specific, utf8_column(batch, "specific_name"));
  return build_batch(GET_FUNCTIONS_SCHEMA(),
                     {catalogs, schemas, names, remarks, constant_int(arrow::int16(), batch.num_rows(), 1), specific},
                     "reshape functions: ");
}

// Three null text columns sit between the routine name and its comment. The constant Int16 value 1
// comes after the comment.
Result<Batch> reshape_procedures(const arrow::RecordBatch& batch) {
  const std::int64_t n = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto catalogs, utf8_column(batch, "routine_catalog"));
  KERNEL_ASSIGN_OR_RETURN(auto schemas, utf8_column(batch, "routine_schema"));
  KERNEL_ASSIGN_OR_RETURN(auto names, utf8_column(batch, "routine_name"));
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column(batch, "comment"));
  KERNEL_ASSIGN_OR_RETURN(auto specific, utf8_column(batch, "specific_name"));
  return build_batch(GET_PROCEDURES_SCHEMA(),
                     {catalogs, schemas, names, null_utf8(n), null_utf8(n), null_utf8(n), remarks,
                      constant_int(arrow::int16(), n, 1), specific},
                     "reshape procedures: ");
}

Result<Batch> reshape_procedure_columns(const arrow::RecordBatch& batch) {
  const std::int64_t n = batch.num_rows();
  KERNEL_ASSIGN_OR_RETURN(auto catalogs, utf8_column(batch, "specific_catalog"));
  KERNEL_ASSIGN_OR_RETURN(auto schemas, utf8_column(batch, "specific_schema"));
  KERNEL_ASSIGN_OR_RETURN(auto names, utf8_column(batch, "specific_name"));
  KERNEL_ASSIGN_OR_RETURN(auto parameters, utf8_column(batch, "parameter_name"));
  KERNEL_ASSIGN_OR_RETURN(auto specific, utf8_column(batch, "specific_name"));
  KERNEL_ASSIGN_OR_RETURN(auto modes, utf8_column(batch, "parameter_mode"));
  KERNEL_ASSIGN_OR_RETURN(auto results, utf8_column(batch, "is_result"));
  // A case-insensitive "yes" in is_result wins over the mode: is_result "YES" with mode "IN" gives
  // 5. Otherwise the mode must match exactly, so "in" gives 0. This column never holds a null.
  auto kinds = per_row<arrow::Int16Builder>(n, [&](std::int64_t i) -> std::optional<std::int16_t> {
    auto result = text_at(results, i);
    if (result && util::text::equals_ignore_ascii_case(*result, "yes")) return 5;
    auto mode = text_at(modes, i);
    // Comparing an optional with a literal is false for nullopt, so a null mode falls through to
    // 0.
    if (mode == "IN") return 1;
    if (mode == "INOUT") return 2;
    if (mode == "OUT") return 4;
    return 0;
  });
  KERNEL_ASSIGN_OR_RETURN(auto type_names, utf8_column(batch, "data_type"));
  auto data_types = xdbc_codes(type_names);
  KERNEL_ASSIGN_OR_RETURN(auto precision, int32_column(batch, "numeric_precision"));
  KERNEL_ASSIGN_OR_RETURN(auto scale, int16_column(batch, "numeric_scale"));
  // The base name is the text before the first space or '(', lower-cased. "DECIMAL(10,2)" gives
  // "decimal", so 10; "double precision" gives "double", so 2; "INT" and a null text both give
  // null.
  auto radix = per_row<arrow::Int16Builder>(n, [&](std::int64_t i) -> std::optional<std::int16_t> {
    auto type = text_at(type_names, i);
    if (!type) return std::nullopt;
    // When neither character occurs, find_first_of returns npos and substr keeps the whole text.
    std::string base = util::text::to_ascii_lower(type->substr(0, type->find_first_of(" (")));
    if (base == "dec" || base == "decimal" || base == "numeric") return 10;
    if (base == "real" || base == "float" || base == "double") return 2;
    return std::nullopt;
  });
  KERNEL_ASSIGN_OR_RETURN(auto octets, int32_column(batch, "character_octet_length"));
  KERNEL_ASSIGN_OR_RETURN(auto ordinals, int32_column(batch, "ordinal_position"));
  KERNEL_ASSIGN_OR_RETURN(auto remarks, utf8_column(batch, "comment"));
  // A per-row constant Int32 value 2 and a constant empty text are placed at their schema
  // positions. The names column and the specific column are both read from "specific_name".
  return build_batch(GET_PROCEDURE_COLUMNS_SCHEMA(),
                     {catalogs, schemas, names, parameters, kinds, data_types, type_names, precision, null_int32(n),
                      scale, radix, constant_int(arrow::int32(), n, 2), remarks, null_utf8(n), null_int32(n),
                      null_int32(n), octets, ordinals, constant_utf8(n, ""), specific},
                     "reshape procedure_columns: ");
}

}  // namespace metadata::thrift_shape
