/*
 * Copies a result schema field by field. When a manifest column has a field's position, the field
 * takes that column's name, and the column's type name, text, precision, scale and interval kind
 * are written into the field's metadata.
 */
#include "reader/result_reader_adapter.hpp"

#include <string>
#include <unordered_map>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

namespace reader {

namespace {

std::shared_ptr<arrow::Field> with_column(const arrow::Field& field, const types::sea::ColumnInfo& column) {
  // Works on a copy of the field's metadata, so the input schema's fields keep theirs unchanged.
  auto metadata = field.metadata() ? field.metadata()->Copy() : std::make_shared<arrow::KeyValueMetadata>();
  // Set replaces a key the field already carries; it cannot fail.
  (void)metadata->Set(kTypeNameKey, column.type_name);
  (void)metadata->Set(kTypeTextKey, column.type_text);
  // Precision, scale and interval kind are written only when the manifest gives them; an absent
  // one leaves whatever value the field already had under that key.
  if (column.type_precision) (void)metadata->Set(kTypePrecisionKey, std::to_string(*column.type_precision));
  if (column.type_scale) (void)metadata->Set(kTypeScaleKey, std::to_string(*column.type_scale));
  if (column.type_interval_type) (void)metadata->Set(kTypeIntervalTypeKey, *column.type_interval_type);
  return field.WithName(column.name)->WithMetadata(std::move(metadata));
}

}  // namespace

std::shared_ptr<arrow::Schema> ResultReaderAdapter::augment_schema_with_manifest(
    const arrow::Schema& schema, const types::sea::ResultManifest& manifest) {
  std::unordered_map<std::int32_t, const types::sea::ColumnInfo*> by_position;
  for (const auto& column : manifest.schema.columns) {
    // Positions at or beyond the schema's field count are stored but never looked up.
    if (column.position >= 0) by_position[column.position] = &column;
  }

  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& field = schema.field(i);
    auto found = by_position.find(i);
    // A field with no manifest column passes through as the same shared field.
    fields.push_back(found == by_position.end() ? field : with_column(*field, *found->second));
  }
  return arrow::schema(std::move(fields), schema.metadata());
}

}  // namespace reader
