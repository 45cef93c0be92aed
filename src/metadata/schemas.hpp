#pragma once
// The fixed schemas of the two catalog results held in the kernel. Built on
// first use and shared, read-only, for the life of the process. (The schemas
// of the server-backed results are in metadata/thrift_shape.hpp.)
#include <memory>

#include <arrow/type_fwd.h>

namespace metadata::schemas {

// Eighteen nullable fields, TYPE_NAME to NUM_PREC_RADIX.
const std::shared_ptr<arrow::Schema>& TYPE_INFO_SCHEMA();
// TABLE_TYPE, Utf8, not nullable.
const std::shared_ptr<arrow::Schema>& TABLE_TYPES_SCHEMA();

}  // namespace metadata::schemas
