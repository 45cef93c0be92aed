#pragma once
// The one object through which a caller drains a result: wraps a reader,
// keeps its schema, lends one batch at a time, can hold back the first batch
// for a look-ahead, and reports to the statement's telemetry observer.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <arrow/type_fwd.h>

#include "reader/result_reader_fwd.hpp"
#include "util/result.hpp"

namespace client::transport { class Transport; }
namespace telemetry::statement { class StatementOperationObserver; }
namespace util::runtime {
class Handle;
class CleanupGroup;
}  // namespace util::runtime

namespace result_stream {

// A batch lent by the stream. The stream lets go of it at its next operation;
// a caller that keeps the shared reference keeps the batch.
using ResultBatch = std::shared_ptr<arrow::RecordBatch>;

// Owned by one caller at a time (movable between threads, not shared).
// Release reports an unfinished result to telemetry and, for a stream built
// with a close guard, closes the server statement in the background.
class ResultStream {
 public:
  // Reads the reader's schema once. On failure the reader is released and
  // its error returned unchanged.
  static Result<ResultStream> from_reader(std::unique_ptr<reader::ResultReader> reader, std::stop_token stop = {});

  // As from_reader; with a non-empty `statement_id` the stream's release
  // closes that statement through `transport` in a task on `runtime`, counted
  // in `closes` while it runs.
  static Result<ResultStream> from_reader_with_close(std::unique_ptr<reader::ResultReader> reader,
                                                     std::string statement_id,
                                                     std::shared_ptr<client::transport::Transport> transport,
                                                     util::runtime::Handle runtime, util::runtime::CleanupGroup closes,
                                                     std::stop_token stop = {});

  ResultStream(ResultStream&&) noexcept;
  ResultStream& operator=(ResultStream&&) noexcept;
  ~ResultStream();

  // The schema read when the stream was built.
  const std::shared_ptr<arrow::Schema>& schema() const;

  // The next batch (a held-back first batch before all others), or nullptr at
  // the end. A reader error is returned and leaves the stream as it was, so a
  // later call asks the reader again.
  Result<ResultBatch> next_batch(std::stop_token stop = {});
  // The next batch when it is already at hand (see ResultReader::ready_batch);
  // nullptr otherwise, then next_batch takes it or finds the end.
  Result<ResultBatch> ready_batch();

  // Holds back the first batch without handing it out; nullptr when the
  // result is empty or a batch was already handed out.
  Result<std::shared_ptr<arrow::RecordBatch>> peek_first_batch(std::stop_token stop = {});

  // Makes `batch` (possibly null) the lent batch; a present one is reported to telemetry.
  void set_current_batch(std::shared_ptr<arrow::RecordBatch> batch);

  // Replaces any previous observer; the new one has reported nothing yet.
  // A null observer leaves the stream without telemetry.
  void attach_telemetry(std::shared_ptr<telemetry::statement::StatementOperationObserver> observer);
  // End-of-result report (metrics, consumption, finalize), at most once.
  void finalize_telemetry(const std::optional<kernel_error::Error>& error);
  // Report of a result left before its end: metrics and finalize, no consumption.
  void finish_telemetry();

  // Ends the reading now, before the server statement is closed: the report
  // of a result left early, then the reader and its background work (link
  // prefetch, downloads) released. Later reads fail; the schema stays.
  void stop_reading();

  // Releases the stream now; the same as its destruction.
  void close() &&;

 private:
  struct State;
  explicit ResultStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // null only in a moved-from stream
};

}  // namespace result_stream
