#pragma once
// The statement, statement-canceller and executed-statement handles of the C
// interface.
#include <atomic>
#include <cstdint>
#include <memory>

#include "selvandrix_sql_kernel.h"
#include "statement/executed.hpp"
#include "statement/spec.hpp"
#include "statement/statement.hpp"
#include "statement/timeout_mode.hpp"
#include "util/result.hpp"

namespace c_abi::statement {

// Shared with the Python module.
using ::statement::spec::check_ordinal;

}  // namespace c_abi::statement

// Completes the public header's opaque handles.
struct KernelStatement {
  ::statement::mutable_::Statement statement;
};

struct KernelStatementCanceller {
  ::statement::mutable_::StatementCanceller canceller;
};

struct KernelExecutedStatement {
  // Shared with a read abandoned by a result-stream cancel, which may still be running.
  std::shared_ptr<::statement::executed::ExecutedStatement> executed;
  // Cleared by close; a borrowed result stream holds a second reference.
  std::shared_ptr<std::atomic<bool>> alive;
  std::unique_ptr<char[]> query_id;
  std::atomic<bool> result_stream_taken{false};
};
