/*
 * Implements ResultStream over a heap State. State holds the reader, the schema read at
 * construction, the lent batch, a held-back peeked batch, an end flag, optional telemetry and an
 * optional statement-close guard. Reads try the peeked batch first, then the end flag, then the
 * reader. Batches handed out or peeked are reported to telemetry. The end, a read error, an
 * explicit finalize or release produce one final report, kept single by `finalized`. stop_reading
 * drops the reader; destroying State reports an unfinished result before releasing its parts.
 */
#include "result_stream/result_stream.hpp"

#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "client/transport/transport.hpp"
#include "logging/log.hpp"
#include "reader/result_reader.hpp"
#include "telemetry/statement.hpp"
#include "runtime/runtime.hpp"
#include "util/catch_all.hpp"

namespace result_stream {

namespace {

// Closes a metadata result's server statement in the background when the
// stream lets go of it. Its outcome reaches nobody but the log.
class StatementCloseGuard {
 public:
  StatementCloseGuard(std::string statement_id, std::shared_ptr<client::transport::Transport> transport,
                      util::runtime::Handle runtime, util::runtime::CleanupGroup closes)
      : statement_id_(std::move(statement_id)),
        transport_(std::move(transport)),
        runtime_(std::move(runtime)),
        closes_(std::move(closes)) {}
  StatementCloseGuard(const StatementCloseGuard&) = delete;
  StatementCloseGuard& operator=(const StatementCloseGuard&) = delete;

  ~StatementCloseGuard() {
    // With an empty id there is no statement to close and no task is spawned.
    if (statement_id_.empty()) return;
    try {
      // The task's handle is dropped at once: the task is detached.
      runtime_.spawn_cleanup([transport = std::move(transport_), id = std::move(statement_id_),
                              held = closes_.hold()](std::stop_token stop) {
        auto closed = transport->close_statement(id, stop);
        if (!closed) {
          logging::warn(fmt::format(
              "fire-and-forget close_statement for metadata stream {} failed: {} (server reclaims on session close)", id,
              closed.error()));
        }
      });
    } KERNEL_CATCH_ALL {
      // Out of memory: the server reclaims the statement when the session closes.
    }
  }

 private:
  std::string statement_id_;
  std::shared_ptr<client::transport::Transport> transport_;
  util::runtime::Handle runtime_;
  util::runtime::CleanupGroup closes_;
};

// Returned by reads once stop_reading has released the reader.
kernel_error::Error stopped_reading() {
  return kernel_error::Error::invalid_argument().message("The result was closed before its end");
}

struct ResultStreamTelemetry {
  std::shared_ptr<telemetry::statement::StatementOperationObserver> observer;
  // finalized keeps the end report to one; consumed_reported keeps record_result_consumed from
  // repeating.
  bool finalized = false;
  bool consumed_reported = false;

  void record_batch(const arrow::RecordBatch& batch) const { observer->record_result_batch(batch); }
};

}  // namespace

struct ResultStream::State {
  std::unique_ptr<reader::ResultReader> reader;
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<arrow::RecordBatch> current;
  std::shared_ptr<arrow::RecordBatch> peeked;
  bool exhausted = false;
  std::optional<ResultStreamTelemetry> telemetry;
  std::optional<StatementCloseGuard> close_guard;

  // Release in this order: the telemetry report first, the observer last.
  ~State() {
    // A null reader means stop_reading already ran finish_telemetry, and report_end needs the
    // reader for metrics.
    if (reader) finish_telemetry();  // throws nothing: see observe
    reader.reset();
    schema.reset();
    current.reset();
    peeked.reset();
    // The reader is released before close_guard, so the statement close is spawned only after the
    // reader is gone.
    close_guard.reset();
    telemetry.reset();
  }

  // Reports to telemetry, which never fails a read: when memory is refused
  // for a report, the result goes without telemetry from then on.
  template <typename Report>
  void observe(Report&& report) noexcept {
    // After a failed report telemetry is reset, so every later report returns here.
    if (!telemetry) return;
    try {
      report(*telemetry);
    } KERNEL_CATCH_ALL {
      telemetry.reset();
    }
  }

  void set_current_batch(std::shared_ptr<arrow::RecordBatch> batch) {
    current = std::move(batch);
    // A null batch clears the lent batch without a report.
    if (current) observe([&](ResultStreamTelemetry& t) { t.record_batch(*current); });
  }

  // `consumed`: the result was read to its end (or failed), not abandoned.
  void report_end(const std::optional<kernel_error::Error>& error, bool consumed) {
    // The reader is null only after stop_reading, which already reported, so nothing more is
    // reported.
    if (!reader) return;
    observe([&](ResultStreamTelemetry& t) {
      // A second end report, such as finalize_telemetry followed by reaching the end, does
      // nothing.
      if (t.finalized) return;
      if (auto metrics = reader->metrics()) t.observer->record_chunk_metrics(*metrics);
      if (consumed && !t.consumed_reported) {
        t.observer->record_result_consumed();
        t.consumed_reported = true;
      }
      // A null pointer tells the observer the result ended without error.
      t.observer->finalize(error ? &*error : nullptr);
      t.finalized = true;
    });
  }

  void finish_telemetry() { report_end(std::nullopt, false); }
};

ResultStream::ResultStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResultStream::ResultStream(ResultStream&&) noexcept = default;
ResultStream& ResultStream::operator=(ResultStream&&) noexcept = default;
ResultStream::~ResultStream() = default;

Result<ResultStream> ResultStream::from_reader(std::unique_ptr<reader::ResultReader> reader, std::stop_token stop) {
  auto schema = reader->schema(stop);
  // The schema failure returns before State is built, so the reader is released with the argument.
  if (!schema) return Err(std::move(schema).error());
  auto state = std::make_unique<State>();
  state->reader = std::move(reader);
  state->schema = std::move(*schema);
  return ResultStream(std::move(state));
}

Result<ResultStream> ResultStream::from_reader_with_close(std::unique_ptr<reader::ResultReader> reader,
                                                          std::string statement_id,
                                                          std::shared_ptr<client::transport::Transport> transport,
                                                          util::runtime::Handle runtime,
                                                          util::runtime::CleanupGroup closes, std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto stream, from_reader(std::move(reader), stop));
  // An empty id gives a plain stream with no close guard; transport, runtime and closes are then
  // dropped.
  if (!statement_id.empty()) {
    stream.state_->close_guard.emplace(std::move(statement_id), std::move(transport), std::move(runtime),
                                       std::move(closes));
  }
  return stream;
}

const std::shared_ptr<arrow::Schema>& ResultStream::schema() const { return state_->schema; }

Result<ResultBatch> ResultStream::next_batch(std::stop_token stop) {
  State& s = *state_;
  // A held-back batch is handed out before the reader is asked again.
  if (s.peeked) {
    s.set_current_batch(std::move(s.peeked));
    s.peeked.reset();
    return s.current;
  }
  // peek_first_batch can set exhausted without a report, so the end is reported here on the next
  // read; otherwise finalized makes this a no-op.
  if (s.exhausted) {
    s.report_end(std::nullopt, true);
    return nullptr;
  }
  // After stop_reading, a stream already at its end still returns null; otherwise reads fail here.
  if (!s.reader) return Err(stopped_reading());
  auto batch = s.reader->next_batch(stop);
  if (!batch) {
    // The error finalizes telemetry, but exhausted stays false, so a later call asks the reader
    // again.
    s.report_end(batch.error(), true);
    return Err(std::move(batch).error());
  }
  if (!*batch) {
    // The lent batch is dropped at the end, so the stream holds no batch past it.
    s.current.reset();
    s.exhausted = true;
    s.report_end(std::nullopt, true);
    return nullptr;
  }
  s.set_current_batch(std::move(*batch));
  return s.current;
}

Result<ResultBatch> ResultStream::ready_batch() {
  State& s = *state_;
  // ready_batch never hands out a held-back batch or reports the end; it returns null and leaves
  // both to next_batch.
  if (s.peeked || s.exhausted || !s.reader) return ResultBatch();
  auto batch = s.reader->ready_batch();
  if (!batch) {
    s.report_end(batch.error(), true);
    return Err(std::move(batch).error());
  }
  // Null means nothing at hand yet, so exhausted is left alone.
  if (!*batch) return ResultBatch();
  s.set_current_batch(std::move(*batch));
  return s.current;
}

Result<std::shared_ptr<arrow::RecordBatch>> ResultStream::peek_first_batch(std::stop_token stop) {
  State& s = *state_;
  // The reader is asked only before any batch was lent or held back and before the end is known.
  // Once next_batch has taken the peeked batch, this returns null.
  if (!s.current && !s.peeked && !s.exhausted) {
    if (!s.reader) return Err(stopped_reading());
    auto batch = s.reader->next_batch(stop);
    if (!batch) {
      s.report_end(batch.error(), true);
      return Err(std::move(batch).error());
    }
    if (*batch) {
      s.peeked = std::move(*batch);
      s.observe([&](ResultStreamTelemetry& t) { t.record_batch(*s.peeked); });
    } else {
      // An empty result marks the end without a report; the next next_batch reports it.
      s.exhausted = true;
    }
  }
  return s.peeked;
}

void ResultStream::set_current_batch(std::shared_ptr<arrow::RecordBatch> batch) {
  state_->set_current_batch(std::move(batch));
}

void ResultStream::attach_telemetry(std::shared_ptr<telemetry::statement::StatementOperationObserver> observer) {
  state_->telemetry.reset();
  // emplace builds fresh flags, so the new observer starts unfinalized and unconsumed.
  if (observer) state_->telemetry.emplace().observer = std::move(observer);
}

void ResultStream::finalize_telemetry(const std::optional<kernel_error::Error>& error) {
  // consumed is passed as true: the caller declares the result read to its end or failed.
  state_->report_end(error, true);
}

void ResultStream::finish_telemetry() { state_->finish_telemetry(); }

void ResultStream::stop_reading() {
  // The report comes before the reader's release, since report_end reads its metrics and does
  // nothing once the reader is null.
  state_->finish_telemetry();
  state_->reader.reset();
  // exhausted is kept, so a stream already at its end keeps returning null.
  state_->peeked.reset();
}

// Resetting state_ runs State's destructor now: the unfinished-result report, the reader's release
// and the statement close.
void ResultStream::close() && { state_.reset(); }

}  // namespace result_stream
