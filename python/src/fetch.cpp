#include "fetch.hpp"

#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include <arrow/c/abi.h>

#include "errors.hpp"
#include "logging.hpp"
#include "runtime/fault.hpp"
#include "util/arrow_export.hpp"
#include "util/catch_all.hpp"

namespace python_binding::fetch {
namespace {

Batch own(const Batch& lent) {
  if (!lent) return nullptr;
  util::runtime::fault_points::pass(util::runtime::fault_points::Point::BatchKept);
  return arrow::RecordBatch::Make(lent->schema(), lent->num_rows(), lent->columns());
}

py::Ref address(const void* structure) {
  return py::unsigned_integer(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(structure)));
}

void raise_export_failure(const arrow::Status& status) { errors::raise(kernel_error::from_arrow_status(status)); }

// Reads one batch, or every batch to the end, into the backlog. The read
// runs on the run time and is stopped when a signal handler raises; it
// writes only to the backlog, so what it read before the stop is kept.
void read_into(const runtime::RuntimeRef& runtime, Backlog& backlog, const ReadBatch& read, bool to_the_end) {
  errors::unwrap(runtime::block_on_interruptible(runtime, [&](std::stop_token stop) -> Status {
    do {
      KERNEL_ASSIGN_OR_RETURN(Batch batch, read(stop));
      if (!batch) {
        backlog.ended = true;
        return {};
      }
      backlog.batches.push_back(std::move(batch));
    } while (to_the_end);
    return {};
  }));
}

// A handler that raises between the last wait and the hand-out interrupts the
// read like one that raises during the wait: the batches stay in the backlog.
// The read's log records are handed to Python here, where a signal handler
// that runs meanwhile still finds the rows in the backlog; the end of the
// call then does not wait for records again, so nothing raises once the rows
// are out.
void raise_pending_signals() {
  logging::wait_for_queued_records();
  if (PyErr_CheckSignals() < 0) py::throw_error_set();
}

[[noreturn]] void raise_failure(const Backlog& backlog) {
  errors::raise(backlog.failure ? *backlog.failure : util::runtime::out_of_memory("reading the result"));
}

// Runs `step` of a read, which takes batches from the kernel or hands one to
// pyarrow. A fault on the way (a C++ exception, or pyarrow's MemoryError) ends
// the result (see Backlog). Other errors pass: a kernel error is the kernel's
// to keep, and a signal handler's exception leaves what was read in the backlog.
template <typename Step>
decltype(auto) ending_on_fault(Backlog& backlog, std::string_view doing, Step&& step) {
  std::exception_ptr fault;  // none for pyarrow's MemoryError
  try {
    return std::forward<Step>(step)();
  } catch (const py::ErrorAlreadySet&) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) == 0) throw;
  } KERNEL_CATCH_ALL {
    fault = std::current_exception();
  }
  // Marked before the error is made, which itself needs memory.
  backlog.failed = true;
  backlog.batches.clear();
  PyErr_Clear();  // pyarrow's MemoryError gives way to the result's error
  backlog.failure = fault ? util::runtime::fault_error(fault, doing) : util::runtime::out_of_memory(doing);
  raise_failure(backlog);
}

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

py::Ref schema_to_pyarrow(const std::shared_ptr<arrow::Schema>& schema) {
  py::Ref pyarrow = py::import("pyarrow");
  py::Ref import_from_c = py::getattr(py::getattr(pyarrow.get(), "Schema").get(), "_import_from_c");
  ArrowSchema exported{};
  exported.release = nullptr;
  arrow::Status status = util::arrow_export::export_schema(*schema, &exported);
  if (!status.ok()) raise_export_failure(status);
  ReleaseIfOwned<ArrowSchema> guard{&exported};
  return py::call(import_from_c.get(), {address(&exported)});
}

py::Ref batch_to_pyarrow(const Batch& batch) {
  py::Ref pyarrow = py::import("pyarrow");
  py::Ref import_from_c = py::getattr(py::getattr(pyarrow.get(), "RecordBatch").get(), "_import_from_c");
  // Exported here, where refused memory is an exception of this call, not
  // inside pyarrow, which imports with the interpreter lock released.
  ArrowArray array{};
  array.release = nullptr;
  ReleaseIfOwned<ArrowArray> array_guard{&array};
  ArrowSchema schema{};
  schema.release = nullptr;
  ReleaseIfOwned<ArrowSchema> schema_guard{&schema};
  arrow::Status status = util::arrow_export::export_record_batch(*batch, &array, &schema);
  if (!status.ok()) raise_export_failure(status);
  return py::call(import_from_c.get(), {address(&array), address(&schema)});
}

py::Ref batches_to_pyarrow_table(const std::shared_ptr<arrow::Schema>& schema, const std::vector<Batch>& batches) {
  py::Ref list = py::check(PyList_New(0));
  for (const Batch& batch : batches) py::check(PyList_Append(list.get(), batch_to_pyarrow(batch).get()));
  py::Ref py_schema = schema_to_pyarrow(schema);
  py::Ref table = py::getattr(py::import("pyarrow").get(), "Table");
  py::Ref from_batches = py::getattr(table.get(), "from_batches");
  return py::call(from_batches.get(), {list, py_schema});
}

py::Ref next_to_pyarrow(const runtime::RuntimeRef& runtime, Backlog& backlog, const ReadyBatch& ready,
                        const ReadBatch& read) {
  if (backlog.failed) raise_failure(backlog);
  if (backlog.batches.empty() && !backlog.ended) {
    ending_on_fault(backlog, "reading the result", [&] {
      // Taken without waiting when the kernel has it at hand: no hand-over to
      // the run time. Into the backlog at once, whatever is raised on the way back.
      bool taken = errors::unwrap(py::allow_threads([&]() -> Result<bool> {
        KERNEL_ASSIGN_OR_RETURN(Batch batch, ready());
        if (!batch) return false;
        backlog.batches.push_back(std::move(batch));
        return true;
      }));
      if (!taken) read_into(runtime, backlog, read, false);
    });
  }
  raise_pending_signals();
  if (backlog.batches.empty()) return py::none();
  // Out of the backlog only once pyarrow has it: a conversion that raises
  // (other than for a fault) leaves it for the next read.
  py::Ref out = ending_on_fault(backlog, "handing a batch to pyarrow",
                                [&] { return batch_to_pyarrow(backlog.batches.front()); });
  backlog.batches.pop_front();
  py::skip_call_end_hook();
  return out;
}

py::Ref all_to_pyarrow(const runtime::RuntimeRef& runtime, Backlog& backlog,
                       const std::shared_ptr<arrow::Schema>& schema, const ReadBatch& read) {
  if (backlog.failed) raise_failure(backlog);
  // Also after the end: the kernel answers the end at once, or refuses a handle it invalidated.
  ending_on_fault(backlog, "reading the result", [&] { read_into(runtime, backlog, read, true); });
  raise_pending_signals();
  py::Ref table = ending_on_fault(backlog, "handing the result to pyarrow", [&] {
    return batches_to_pyarrow_table(schema, {backlog.batches.begin(), backlog.batches.end()});
  });
  backlog.batches.clear();
  py::skip_call_end_hook();
  return table;
}

}  // namespace python_binding::fetch
