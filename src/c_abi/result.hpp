#pragma once
// The result-stream and result-stream-canceller handles of the C interface.
#include <atomic>
#include <memory>
#include <stop_token>
#include <variant>

#include <arrow/type_fwd.h>

#include "c_abi/statement.hpp"
#include "result_stream/result_stream.hpp"
#include "selvandrix_sql_kernel.h"
#include "util/result.hpp"

namespace c_abi::result {

// Reads through an executed-statement handle, usable while that handle is
// open and valid.
struct Borrowed {
  std::shared_ptr<std::atomic<bool>> alive;
  KernelExecutedStatement* parent = nullptr;
};

// Owns its stream (metadata results). Shared with a read abandoned by a
// cancel, which may still be running.
struct Owned {
  std::shared_ptr<result_stream::ResultStream> stream;
  std::shared_ptr<arrow::Schema> schema;
};

using ResultStreamShape = std::variant<Borrowed, Owned>;

// The executed statement behind a borrowed stream, or the reason it may not be read.
Result<std::shared_ptr<::statement::executed::ExecutedStatement>> executed_ref(const Borrowed& borrowed);

}  // namespace c_abi::result

// Completes the public header's opaque handles.
struct KernelResultStream {
  c_abi::result::ResultStreamShape shape;
  std::stop_source cancel;  // fired only by the stream's cancellers
  // A read took a batch and could not hand it out: no later read goes on.
  bool broken = false;
};

struct KernelResultStreamCanceller {
  std::stop_source cancel;
};

namespace c_abi::result {

// Boxes an owned stream with a fresh cancellation token.
KernelResultStream* into_raw_result_stream(result_stream::ResultStream stream, std::shared_ptr<arrow::Schema> schema);

}  // namespace c_abi::result
