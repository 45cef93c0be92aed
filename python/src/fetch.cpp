#include "fetch.hpp"

#include <cstdint>

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include "errors.hpp"

namespace python_binding::fetch {
namespace {

Batch own(const Batch& lent) {
  if (!lent) return nullptr;
  return arrow::RecordBatch::Make(lent->schema(), lent->num_rows(), lent->columns());
}

template <typename Read>
Result<std::vector<Batch>> drain_with(Read&& read) {
  std::vector<Batch> batches;
  while (true) {
    KERNEL_ASSIGN_OR_RETURN(Batch batch, read());
    if (!batch) return batches;
    batches.push_back(std::move(batch));
  }
}

py::Ref address(const void* structure) {
  return py::unsigned_integer(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(structure)));
}

void raise_export_failure(const arrow::Status& status) { errors::raise(kernel_error::from_arrow_status(status)); }

// Releases an exported structure that pyarrow did not take over.
template <typename Structure>
struct ReleaseIfOwned {
  Structure* structure;
  ~ReleaseIfOwned() {
    if (structure->release != nullptr) structure->release(structure);
  }
};

}  // namespace

Result<Batch> next_batch(::result_stream::ResultStream& stream, std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto lent, stream.next_batch(std::move(stop)));
  return own(lent);
}

Result<Batch> next_batch_exec(::statement::executed::ExecutedStatement& executed, std::stop_token stop) {
  KERNEL_RETURN_NOT_OK(executed.validity().check());
  KERNEL_ASSIGN_OR_RETURN(auto lent, executed.next_batch(std::move(stop)));
  return own(lent);
}

Result<Batch> ready_batch(::result_stream::ResultStream& stream) {
  KERNEL_ASSIGN_OR_RETURN(auto lent, stream.ready_batch());
  return own(lent);
}

Result<Batch> ready_batch_exec(::statement::executed::ExecutedStatement& executed) {
  KERNEL_RETURN_NOT_OK(executed.validity().check());
  KERNEL_ASSIGN_OR_RETURN(auto lent, executed.ready_batch());
  return own(lent);
}

Result<std::vector<Batch>> drain(::result_stream::ResultStream& stream, std::stop_token stop) {
  return drain_with([&] { return next_batch(stream, stop); });
}

Result<std::vector<Batch>> drain_exec(::statement::executed::ExecutedStatement& executed, std::stop_token stop) {
  return drain_with([&] { return next_batch_exec(executed, stop); });
}

py::Ref schema_to_pyarrow(const std::shared_ptr<arrow::Schema>& schema) {
  py::Ref pyarrow = py::import("pyarrow");
  py::Ref import_from_c = py::getattr(py::getattr(pyarrow.get(), "Schema").get(), "_import_from_c");
  ArrowSchema exported{};
  exported.release = nullptr;
  arrow::Status status = arrow::ExportSchema(*schema, &exported);
  if (!status.ok()) raise_export_failure(status);
  ReleaseIfOwned<ArrowSchema> guard{&exported};
  return py::call(import_from_c.get(), {address(&exported)});
}

py::Ref batch_to_pyarrow(const Batch& batch) {
  py::Ref pyarrow = py::import("pyarrow");
  py::Ref import_from_c = py::getattr(py::getattr(pyarrow.get(), "RecordBatchReader").get(), "_import_from_c");
  auto reader = arrow::RecordBatchReader::Make({batch}, batch->schema());
  if (!reader.ok()) raise_export_failure(reader.status());
  ArrowArrayStream exported{};
  exported.release = nullptr;
  arrow::Status status = arrow::ExportRecordBatchReader(*reader, &exported);
  if (!status.ok()) raise_export_failure(status);
  ReleaseIfOwned<ArrowArrayStream> guard{&exported};
  py::Ref py_reader = py::call(import_from_c.get(), {address(&exported)});
  py::Ref read_next = py::getattr(py_reader.get(), "read_next_batch");
  return py::call(read_next.get(), {});
}

py::Ref batches_to_pyarrow_table(const std::shared_ptr<arrow::Schema>& schema, const std::vector<Batch>& batches) {
  py::Ref list = py::check(PyList_New(0));
  for (const Batch& batch : batches) py::check(PyList_Append(list.get(), batch_to_pyarrow(batch).get()));
  py::Ref py_schema = schema_to_pyarrow(schema);
  py::Ref table = py::getattr(py::import("pyarrow").get(), "Table");
  py::Ref from_batches = py::getattr(table.get(), "from_batches");
  return py::call(from_batches.get(), {list, py_schema});
}

}  // namespace python_binding::fetch
