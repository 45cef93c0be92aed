#pragma once
// Reading batches from the kernel and handing them to pyarrow through the
// Arrow C data and C stream interfaces: column buffers are shared, never copied.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "binding/py.hpp"
#include "kernel_error/error.hpp"
#include "result_stream/result_stream.hpp"
#include "runtime.hpp"
#include "statement/executed.hpp"
#include "util/result.hpp"

namespace python_binding::fetch {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// Kernel reads; run them without the interpreter lock (runtime::block_on).
// The kernel lends a batch until its next call, so each batch read is kept as
// a record batch of its own sharing the column data. nullptr: the end.
// Each stops early, with an error, when `stop` is requested.
Result<Batch> next_batch(::result_stream::ResultStream& stream, std::stop_token stop = {});
// Refuses a handle invalidated by a new execution of its statement.
Result<Batch> next_batch_exec(::statement::executed::ExecutedStatement& executed, std::stop_token stop = {});
// The next batch when the kernel has it at hand, without waiting; nullptr
// otherwise (then next_batch takes it, or finds the end). Quick enough to run
// on the calling thread, which spares a hand-over to the run time per batch.
Result<Batch> ready_batch(::result_stream::ResultStream& stream);
Result<Batch> ready_batch_exec(::statement::executed::ExecutedStatement& executed);

// Conversions to pyarrow (the interpreter lock held). pyarrow's own
// exceptions pass through unchanged; structures it did not take over are
// released here.
py::Ref schema_to_pyarrow(const std::shared_ptr<arrow::Schema>& schema);
py::Ref batch_to_pyarrow(const Batch& batch);
// pyarrow.Table.from_batches(batches, schema): an empty list gives an empty
// table that keeps every column.
py::Ref batches_to_pyarrow_table(const std::shared_ptr<arrow::Schema>& schema, const std::vector<Batch>& batches);

// The reading state of a Python result object. A read that is interrupted
// (a signal handler raises while it waits, or while it hands out) hands out
// nothing and takes nothing: what it had read from the kernel waits here and
// goes out first, so the next read goes on from the last row delivered.
// Memory refused (or another fault) while a read takes batches from the
// kernel or hands one to pyarrow may have lost a batch: the result ends there
// with that error, which every later read raises too.
struct Backlog {
  std::deque<Batch> batches;  // read from the kernel, not handed out yet
  bool ended = false;         // the kernel reported the end: nothing comes after `batches`
  bool failed = false;        // ended by a fault: later reads raise `failure`
  std::optional<kernel_error::Error> failure;
};

// A kernel read as above: `read` may wait (it runs on the run time with the
// interpreter lock released), `ready` takes a batch only when it is at hand.
using ReadBatch = std::function<Result<Batch>(std::stop_token)>;
using ReadyBatch = std::function<Result<Batch>()>;

// fetch_next_batch: the next batch as a pyarrow.RecordBatch, None at the end.
py::Ref next_to_pyarrow(const runtime::RuntimeRef& runtime, Backlog& backlog, const ReadyBatch& ready,
                        const ReadBatch& read);
// fetch_all_arrow: every batch not handed out yet, as one pyarrow.Table.
py::Ref all_to_pyarrow(const runtime::RuntimeRef& runtime, Backlog& backlog,
                       const std::shared_ptr<arrow::Schema>& schema, const ReadBatch& read);

}  // namespace python_binding::fetch
