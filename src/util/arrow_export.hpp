#pragma once
// Hands Arrow schemas and record batches to the Arrow C data interface, as
// Arrow's own exporter does, but safe when memory is refused: Arrow's exporter
// corrupts the heap when an allocation inside it throws.
//
// Every C struct is filled only after all of its private data is built, so a
// failure leaves the out structs untouched and frees what was taken. Refused
// memory propagates as std::bad_alloc; an error status is given only for what
// cannot be exported (a type without a C format, a batch whose columns disagree
// with its row count). On success the caller owns the out structs: their
// release frees children and dictionaries too, and an exported array keeps its
// buffers alive until then.
#include <arrow/c/abi.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

namespace util::arrow_export {

// The schema as a struct field (format "+s", no name, no flags) whose children
// are its fields; the schema's metadata is kept.
arrow::Status export_schema(const arrow::Schema& schema, ArrowSchema* out);

// The batch as a struct array whose children are its columns (length = rows,
// no nulls, one absent validity buffer); `out_schema`, when not null, gets the
// batch's schema as export_schema gives it.
arrow::Status export_record_batch(const arrow::RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema);

}  // namespace util::arrow_export
