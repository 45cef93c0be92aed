/*
 * Builds each catalog schema on the first call, in a function-local static whose initialisation
 * C++ runs once even under concurrent callers. Every later call returns a reference to the same
 * shared pointer.
 */
#include "metadata/schemas.hpp"

#include <arrow/api.h>

namespace metadata::schemas {

const std::shared_ptr<arrow::Schema>& TYPE_INFO_SCHEMA() {
  // Never destroyed: the process's exit may still find a thread using it.
  static const auto* schema = new std::shared_ptr<arrow::Schema>(arrow::schema({
      arrow::field("TYPE_NAME", arrow::utf8()),
      arrow::field("DATA_TYPE", arrow::int32()),
      arrow::field("PRECISION", arrow::int32()),
      arrow::field("LITERAL_PREFIX", arrow::utf8()),
      arrow::field("LITERAL_SUFFIX", arrow::utf8()),
      arrow::field("CREATE_PARAMS", arrow::utf8()),
      arrow::field("NULLABLE", arrow::int16()),
      arrow::field("CASE_SENSITIVE", arrow::boolean()),
      arrow::field("SEARCHABLE", arrow::int16()),
      arrow::field("UNSIGNED_ATTRIBUTE", arrow::boolean()),
      arrow::field("FIXED_PREC_SCALE", arrow::boolean()),
      arrow::field("AUTO_INCREMENT", arrow::boolean()),
      arrow::field("LOCAL_TYPE_NAME", arrow::utf8()),
      arrow::field("MINIMUM_SCALE", arrow::int16()),
      arrow::field("MAXIMUM_SCALE", arrow::int16()),
      arrow::field("SQL_DATA_TYPE", arrow::int32()),
      arrow::field("SQL_DATETIME_SUB", arrow::int32()),
      arrow::field("NUM_PREC_RADIX", arrow::int32()),
  }));
  // The returned reference stays valid for the life of the process because the object it points to
  // is never deleted.
  return *schema;
}

const std::shared_ptr<arrow::Schema>& TABLE_TYPES_SCHEMA() {
  // Only TABLE_TYPE passes false; arrow::field defaults to nullable, which is why every field of
  // TYPE_INFO_SCHEMA is nullable.
  static const auto* schema =
      new std::shared_ptr<arrow::Schema>(arrow::schema({arrow::field("TABLE_TYPE", arrow::utf8(), false)}));
  return *schema;
}

}  // namespace metadata::schemas
