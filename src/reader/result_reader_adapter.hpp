#pragma once
// Attaches the manifest's per-column type information to a result schema.
#include <memory>

#include <arrow/type_fwd.h>

#include "types/sea/responses.hpp"

namespace reader {

// Field metadata keys written from the manifest's columns.
inline constexpr const char* kTypeNameKey = "selvandrix.type_name";
inline constexpr const char* kTypeTextKey = "selvandrix.type_text";
inline constexpr const char* kTypePrecisionKey = "selvandrix.type_precision";
inline constexpr const char* kTypeScaleKey = "selvandrix.type_scale";
inline constexpr const char* kTypeIntervalTypeKey = "selvandrix.type_interval_type";

class ResultReaderAdapter {
 public:
  // A new schema: field i takes the name and type metadata of the column at
  // position i (the last such column wins; negative positions are ignored);
  // types, nullability and the schema's own metadata are kept. Fields and
  // columns are matched by position only, never by name.
  static std::shared_ptr<arrow::Schema> augment_schema_with_manifest(const arrow::Schema& schema,
                                                                     const types::sea::ResultManifest& manifest);
};

}  // namespace reader
