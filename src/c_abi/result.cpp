/*
 * The C exports for executed statements and their result streams. An executed handle lends at most
 * one stream, a Borrowed view that reaches the executed statement through a shared alive flag and
 * a raw parent pointer. A stream built by into_raw_result_stream is Owned and holds its own
 * ResultStream and schema. Each read goes through next_batch, which takes a ready batch on the
 * caller's thread or waits on the run time through block_on_ffi, and then export_batch hands it
 * out through the Arrow C data interface. A canceller shares its stream's stop_source, so
 * cancelling it ends a wait under way and every read after it.
 */
#include "c_abi/result.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include <arrow/record_batch.h>

#include "c_abi/handles.hpp"
#include "c_abi/mod.hpp"
#include "kernel_error/error.hpp"
#include "util/arrow_export.hpp"
#include "util/catch_all.hpp"

namespace c_abi::result {

using kernel_error::Error;

// The checks run in this order because the executed handle's close clears the alive flag before it
// frees the handle. Testing the flag first means a closed parent is never read through `parent`.
// Only a live parent has its validity asked.
Result<std::shared_ptr<::statement::executed::ExecutedStatement>> executed_ref(const Borrowed& borrowed) {
  if (!borrowed.alive->load())
    return Err(Error::new_(kernel_error::ErrorCode::InvalidStatementHandle)
                   .message("result stream used after its executed statement was closed"));
  if (borrowed.parent == nullptr)
    return Err(Error::invalid_argument().message("result stream: backing executed handle is null"));
  if (!borrowed.parent->executed->validity().is_valid())
    return Err(Error::new_(kernel_error::ErrorCode::InvalidStatementHandle)
                   .message("result stream's executed statement was invalidated by a re-execute or close on its "
                            "parent statement; drain/close the stream before closing the statement"));
  return borrowed.parent->executed;
}

// The stream is kept in a shared_ptr so a read's run-time task can hold it for as long as it runs.
// The fresh stop_source gives the stream a cancel of its own that no other stream shares.
KernelResultStream* into_raw_result_stream(result_stream::ResultStream stream, std::shared_ptr<arrow::Schema> schema) {
  return handles::adopt(new KernelResultStream{
      Owned{std::make_shared<result_stream::ResultStream>(std::move(stream)), std::move(schema)}, std::stop_source{}});
}

namespace {

// The lent batch goes with the next read: the caller gets a batch of its own
// sharing the column data (or, when memory for that is refused, the lent
// batch itself, which the stream then lets go of).
Result<std::shared_ptr<arrow::RecordBatch>> own(Result<std::shared_ptr<arrow::RecordBatch>> batch) {
  // Errors and the null batch that ends the stream are passed back untouched.
  if (!batch || !*batch) return batch;
  // When Make throws, the exception is swallowed and `*batch` still holds the lent batch, so the
  // read still succeeds.
  try {
    *batch = arrow::RecordBatch::Make((*batch)->schema(), (*batch)->num_rows(), (*batch)->columns());
  } KERNEL_CATCH_ALL {
  }
  return batch;
}

// The batch to C; on failure the batch is lost, and the stream with it.
Status export_batch(KernelResultStream& stream, const arrow::RecordBatch& batch, ArrowArray* out_array,
                    ArrowSchema* out_schema) {
  // The batch is exported into locals and copied out only on success, so the caller's structs are
  // left untouched when the export fails.
  ArrowArray array{};
  ArrowSchema schema{};
  arrow::Status status;
  // A throwing export still marks the stream broken, then rethrows so that catch_ffi contains the
  // fault.
  try {
    status = util::arrow_export::export_record_batch(batch, &array, &schema);
  } KERNEL_CATCH_ALL {
    stream.broken = true;
    throw;
  }
  if (!status.ok()) {
    stream.broken = true;
    return Err(kernel_error::from_arrow_status(status));
  }
  *out_array = array;
  *out_schema = schema;
  return {};
}

// Takes a batch already at hand on the caller's thread; otherwise reads the
// next batch on the run time, or ends the wait when the stream's cancel fires.
template <typename Stream>
Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::shared_ptr<Stream> stream, std::stop_token cancel) {
  // Once cancelled, the ready batch is skipped and the wait in block_on_ffi is left to report the
  // cancel with its message.
  if (!cancel.stop_requested()) {
    KERNEL_ASSIGN_OR_RETURN(auto ready, own(stream->ready_batch()));
    if (ready) return ready;
  }
  // The stream's shared_ptr is moved into the task, which keeps the stream alive even when the
  // caller's wait ends early on a cancel.
  auto read = [stream = std::move(stream)](std::stop_token stop) { return own(stream->next_batch(stop)); };
  return c_abi::block_on_ffi(std::move(read),
                             c_abi::Cancellation{std::move(cancel), "result stream cancelled during next_batch"});
}

// A borrowed stream asks its executed statement each time, so it can fail in the same ways as
// executed_ref. An owned stream gives the schema it was built with.
Result<std::shared_ptr<arrow::Schema>> stream_schema(const KernelResultStream& stream) {
  if (const auto* borrowed = std::get_if<Borrowed>(&stream.shape)) {
    KERNEL_ASSIGN_OR_RETURN(auto executed, executed_ref(*borrowed));
    return executed->stream().schema();
  }
  return std::get<Owned>(stream.shape).schema;
}

}  // namespace

}  // namespace c_abi::result

namespace {

using kernel_error::Error;

// A failure with InvalidArgument; it is also used for the "already taken" refusal.
Status null_arg(const char* message) { return Err(Error::invalid_argument().message(message)); }

// A failure with InvalidStatementHandle, for an executed statement that is no longer valid.
Status invalidated(const char* message) {
  return Err(Error::new_(kernel_error::ErrorCode::InvalidStatementHandle).message(message));
}

}  // namespace

extern "C" {

// The stream borrows the executed handle's alive flag and a raw pointer to it, and owns neither
// the statement nor its stream.
KERNEL_API KernelStatus kernel_executed_statement_get_result_stream(KernelExecutedStatement* exec,
                                                                    KernelResultStream** out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (exec == nullptr) return null_arg("get_result_stream: exec must not be null");
    if (out == nullptr) return null_arg("get_result_stream: out must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelExecutedStatement * live,
                            c_abi::handles::resolve(exec, "kernel_executed_statement_get_result_stream"));
    // Validity is checked before the take flag, so an invalidated statement does not use up its
    // one take.
    if (!live->executed->validity().is_valid())
      return invalidated("executed statement was invalidated by a re-execute or close on its parent statement; "
                         "drain/close result streams and executed handles before closing the statement");
    // exchange sets the flag and returns its old value in one step, so of two concurrent callers
    // only one gets a stream.
    if (live->result_stream_taken.exchange(true))
      return null_arg("a result stream has already been taken from this executed statement; only one is allowed");
    *out = c_abi::handles::adopt(new KernelResultStream{c_abi::result::Borrowed{live->alive, live}, std::stop_source{}});
    return {};
  });
}

// The result is -1 on any failure and when the server gave no count. The status of catch_ffi is
// dropped, but its error remains the thread's last error.
KERNEL_API std::int64_t kernel_executed_statement_num_modified_rows(KernelExecutedStatement* exec) {
  std::int64_t count = -1;
  c_abi::catch_ffi([&]() -> Status {
    if (exec == nullptr) return null_arg("kernel_executed_statement_num_modified_rows: exec must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelExecutedStatement * live,
                            c_abi::handles::resolve(exec, "kernel_executed_statement_num_modified_rows"));
    if (!live->executed->validity().is_valid())
      return invalidated("executed statement was invalidated by a re-execute or close on its parent statement; "
                         "query num_modified_rows before closing the statement");
    count = live->executed->status().num_modified_rows.value_or(-1);
    return {};
  });
  return count;
}

// The result points into the executed handle's own storage. It is null on any failure, with the
// reason stored as the last error.
KERNEL_API const char* kernel_executed_statement_query_id(KernelExecutedStatement* exec) {
  const char* id = nullptr;
  c_abi::catch_ffi([&]() -> Status {
    if (exec == nullptr) return null_arg("kernel_executed_statement_query_id: exec must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelExecutedStatement * live,
                            c_abi::handles::resolve(exec, "kernel_executed_statement_query_id"));
    if (!live->executed->validity().is_valid())
      return invalidated("executed statement was invalidated by a re-execute or close on its parent statement; "
                         "read query_id before closing the statement");
    id = live->query_id.get();
    return {};
  });
  return id;
}

KERNEL_API KernelStatus kernel_executed_statement_close(KernelExecutedStatement* exec) {
  return c_abi::catch_ffi([&]() -> Status {
    if (exec == nullptr) return null_arg("kernel_executed_statement_close: exec must not be null");
    if (c_abi::handles::forget_inherited(exec)) return {};  // the parent's: left as it is
    KERNEL_ASSIGN_OR_RETURN(auto owned, c_abi::handles::release(exec, "kernel_executed_statement_close"));
    // The flag is cleared before the handle goes, so a stream borrowed from it then fails with
    // InvalidStatementHandle instead of reading freed memory.
    owned->alive->store(false);
    owned.reset();  // the executed statement closes its server statement in the background
    return {};
  });
}

// `out` is checked only after the handle resolves, so a stale handle is reported before a null
// `out`.
KERNEL_API KernelStatus kernel_result_stream_get_schema(KernelResultStream* stream, struct ArrowSchema* out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (stream == nullptr) return null_arg("kernel_result_stream_get_schema: stream must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelResultStream * live, c_abi::handles::resolve(stream, "kernel_result_stream_get_schema"));
    if (out == nullptr) return null_arg("kernel_result_stream_get_schema: out must not be null");
    KERNEL_ASSIGN_OR_RETURN(auto schema, c_abi::result::stream_schema(*live));
    ArrowSchema exported{};
    auto status = util::arrow_export::export_schema(*schema, &exported);
    if (!status.ok()) return Err(kernel_error::from_arrow_status(status));
    *out = exported;
    return {};
  });
}

// The checks run before any read, in this order: a cancelled stream gives Cancelled, and a broken
// one gives ResourceExhausted, even when the out pointers are valid.
KERNEL_API KernelStatus kernel_result_stream_next_batch(KernelResultStream* stream, struct ArrowArray* out_array,
                                                        struct ArrowSchema* out_schema) {
  return c_abi::catch_ffi([&]() -> Status {
    if (stream == nullptr) return null_arg("kernel_result_stream_next_batch: stream must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelResultStream * live, c_abi::handles::resolve(stream, "kernel_result_stream_next_batch"));
    if (out_array == nullptr || out_schema == nullptr)
      return null_arg("kernel_result_stream_next_batch: out pointers must not be null");
    if (live->cancel.stop_requested())
      return Err(c_abi::detail::cancelled("result stream was cancelled"));
    if (live->broken)
      return Err(Error::new_(kernel_error::ErrorCode::ResourceExhausted)
                     .message("an earlier read of this result stream took a batch it could not hand out: the "
                              "stream cannot go on"));
    std::shared_ptr<arrow::RecordBatch> batch;
    if (const auto* borrowed = std::get_if<c_abi::result::Borrowed>(&live->shape)) {
      KERNEL_ASSIGN_OR_RETURN(auto executed, c_abi::result::executed_ref(*borrowed));
      // The executed statement's shared_ptr is handed to next_batch, so the read task keeps it
      // alive while it runs.
      KERNEL_ASSIGN_OR_RETURN(batch, c_abi::result::next_batch(executed, live->cancel.get_token()));
    } else {
      auto owned = std::get<c_abi::result::Owned>(live->shape).stream;
      KERNEL_ASSIGN_OR_RETURN(batch, c_abi::result::next_batch(owned, live->cancel.get_token()));
    }
    // The end of the stream is reported as OK with both structs zeroed. Their null release members
    // let the caller tell the end apart from a batch.
    if (!batch) {
      std::memset(out_array, 0, sizeof *out_array);
      std::memset(out_schema, 0, sizeof *out_schema);
      return {};
    }
    return c_abi::result::export_batch(*live, *batch, out_array, out_schema);
  });
}

KERNEL_API KernelStatus kernel_result_stream_close(KernelResultStream* stream) {
  return c_abi::catch_ffi([&]() -> Status {
    if (stream == nullptr) return null_arg("kernel_result_stream_close: stream must not be null");
    if (c_abi::handles::forget_inherited(stream)) return {};  // the parent's: left as it is
    KERNEL_ASSIGN_OR_RETURN(auto owned, c_abi::handles::release(stream, "kernel_result_stream_close"));
    // Releasing a stream never closes an executed statement. An owned stream frees its
    // ResultStream only when no read task still holds it.
    owned.reset();  // a borrowed stream leaves its executed handle as it is
    return {};
  });
}

KERNEL_API KernelStatus kernel_result_stream_canceller_new(KernelResultStream* stream,
                                                           KernelResultStreamCanceller** out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (stream == nullptr) return null_arg("kernel_result_stream_canceller_new: stream must not be null");
    if (out == nullptr) return null_arg("kernel_result_stream_canceller_new: out must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelResultStream * live,
                            c_abi::handles::resolve(stream, "kernel_result_stream_canceller_new"));
    *out = c_abi::handles::adopt(new KernelResultStreamCanceller{live->cancel});
    return {};
  });
}

KERNEL_API KernelStatus kernel_result_stream_canceller_cancel(KernelResultStreamCanceller* canceller) {
  return c_abi::catch_ffi([&]() -> Status {
    if (canceller == nullptr) return null_arg("kernel_result_stream_canceller_cancel: handle must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelResultStreamCanceller * live,
                            c_abi::handles::resolve(canceller, "kernel_result_stream_canceller_cancel"));
    // A stop request cannot be undone. Every later next_batch on the stream fails with Cancelled,
    // and a wait under way ends without waiting for its read.
    live->cancel.request_stop();
    return {};
  });
}

KERNEL_API KernelStatus kernel_result_stream_canceller_free(KernelResultStreamCanceller* canceller) {
  return c_abi::catch_ffi([&]() -> Status {
    if (canceller == nullptr) return null_arg("kernel_result_stream_canceller_free: handle must not be null");
    if (c_abi::handles::forget_inherited(canceller)) return {};  // the parent's: left as it is
    // release takes the handle back so that it resolves no more; resetting the pointer then frees
    // the canceller's copy of the stop_source.
    KERNEL_ASSIGN_OR_RETURN(auto owned, c_abi::handles::release(canceller, "kernel_result_stream_canceller_free"));
    owned.reset();
    return {};
  });
}

}  // extern "C"
