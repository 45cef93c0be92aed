/*
 * Tests StatementTelemetry, which gathers a statement's id, result format, polls, batch timings
 * and chunk metrics through its own calls and its observer. On the first finalize it hands one
 * StatementTelemetryState, the latency and any error to the connection's emit_statement_operation.
 * Later finalize calls and later updates emit nothing, even when finalize races on several
 * threads. RecordingConnection stands in for the connection and keeps every state it receives.
 */
#include "telemetry/statement.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "telemetry/runtime.hpp"

namespace telemetry::statement {
namespace {

using namespace std::chrono_literals;

// Keeps the statement events it is given.
class RecordingConnection final : public runtime::ConnectionTelemetry {
 public:
  // The error is copied because only a pointer to it is passed in.
  struct Emitted {
    StatementTelemetryState state;
    std::chrono::nanoseconds latency;
    std::optional<kernel_error::Error> error;
  };
  std::shared_ptr<const runtime::TelemetrySessionContext> session() const override { return nullptr; }
  void emit_operation(models::OperationType, std::chrono::nanoseconds, const kernel_error::Error*) override {}
  void emit_statement_operation(StatementTelemetryState state, std::chrono::nanoseconds latency,
                                const kernel_error::Error* error) override {
    // The lock is needed because finalize is called from four threads at once.
    std::lock_guard lock(mutex);
    emitted.push_back({std::move(state), latency, error ? std::optional(*error) : std::nullopt});
  }
  void finish(std::stop_token) override {}

  std::mutex mutex;
  std::vector<Emitted> emitted;
};

// An empty batch with no columns; only when record_result_batch is called matters, not the batch's
// content.
std::shared_ptr<arrow::RecordBatch> batch() {
  return arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
}

// Uses EXECUTE_STATEMENT_ASYNC so the tests can see the operation type passed through unchanged.
struct Fixture {
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();
  StatementTelemetry telemetry =
      StatementTelemetry::create(connection, models::StatementType::SQL, models::OperationType::EXECUTE_STATEMENT_ASYNC);
};

TEST(StatementTelemetry, ReportsWhatItGatheredOnce) {
  Fixture f;
  f.telemetry.on_statement_submitted("first");
  // A second submission replaces the first, so "st" is reported.
  f.telemetry.on_statement_submitted("st");
  f.telemetry.on_result_metadata(models::ExecutionResultFormat::INLINE_ARROW, false);
  f.telemetry.record_poll(3ms);
  // Two polls give a poll_count of 2 and a total latency of 3ms + 4ms = 7ms.
  f.telemetry.record_poll(4ms);
  auto& observer = *f.telemetry.observer();
  observer.record_result_batch(*batch());
  // The pause between batches makes consumption latency at least 2ms, because it is measured from
  // the first batch.
  std::this_thread::sleep_for(2ms);
  observer.record_result_batch(*batch());
  observer.record_chunk_metrics(ChunkMetrics{.total_chunks_present = 1});
  // The later chunk metrics replace the earlier ones, so 2 chunks are reported.
  observer.record_chunk_metrics(ChunkMetrics{.total_chunks_present = 2});
  observer.record_result_consumed();

  std::vector<std::thread> racers;
  // Four threads finalize at once; exactly one of them may emit.
  for (int i = 0; i < 4; ++i) racers.emplace_back([&] { f.telemetry.finalize(); });
  for (auto& t : racers) t.join();
  // Updates and finalize calls after the first finalize are ignored.
  f.telemetry.on_statement_submitted("late");
  f.telemetry.finalize();

  ASSERT_EQ(f.connection->emitted.size(), 1u);
  const auto& e = f.connection->emitted[0];
  EXPECT_EQ(e.state.statement_id, "st");
  EXPECT_EQ(e.state.result_format, models::ExecutionResultFormat::INLINE_ARROW);
  EXPECT_EQ(e.state.compressed, false);
  EXPECT_EQ(e.state.poll_count, 2);
  EXPECT_EQ(e.state.total_poll_latency, 7ms);
  EXPECT_EQ(e.state.chunk_metrics->total_chunks_present, 2);
  EXPECT_EQ(e.state.operation_type, models::OperationType::EXECUTE_STATEMENT_ASYNC);
  EXPECT_EQ(e.state.statement_type, models::StatementType::SQL);
  EXPECT_EQ(e.state.retry_count, std::nullopt);
  ASSERT_TRUE(e.state.result_ready_latency && e.state.result_consumption_latency);
  // Ready at the first batch; consumption measured from it, so it spans the pause.
  EXPECT_GE(*e.state.result_consumption_latency, 2ms);
  EXPECT_LE(*e.state.result_ready_latency, e.latency);
  EXPECT_FALSE(e.error);
}

// When consumption is marked with no batch, ready latency stays absent and consumption latency is
// 0; when nothing is read at all, both stay absent.
TEST(StatementTelemetry, WithoutBatchesOrConsumption) {
  Fixture f;
  f.telemetry.observer()->record_result_consumed();
  f.telemetry.finalize();
  const auto& consumed = f.connection->emitted.at(0).state;
  EXPECT_EQ(consumed.result_ready_latency, std::nullopt);
  EXPECT_EQ(consumed.result_consumption_latency, 0ns);

  Fixture never_read;
  never_read.telemetry.finalize();
  EXPECT_EQ(never_read.connection->emitted.at(0).state.result_consumption_latency, std::nullopt);
  EXPECT_EQ(never_read.connection->emitted.at(0).state.result_ready_latency, std::nullopt);
}

// Without a submitted id, the error's query id is used as the statement id; a submitted id takes
// precedence over it.
TEST(StatementTelemetry, ErrorQueryIdStandsInForAMissingStatementId) {
  auto error = kernel_error::Error::new_(kernel_error::ErrorCode::SqlError).with_query_id("q-1");
  Fixture without_id;
  without_id.telemetry.finalize(&error);
  EXPECT_EQ(without_id.connection->emitted.at(0).state.statement_id, "q-1");
  EXPECT_EQ(without_id.connection->emitted.at(0).error->query_id, "q-1");

  Fixture with_id;
  with_id.telemetry.on_statement_submitted("st");
  with_id.telemetry.finalize(&error);
  EXPECT_EQ(with_id.connection->emitted.at(0).state.statement_id, "st");
}

// noop() gives a shared instance that ignores every call, so two calls return the same observer.
TEST(StatementTelemetry, NoOpObserverTakesEverythingAndReportsNothing) {
  auto noop = StatementTelemetry::noop();
  noop.on_statement_submitted("x");
  noop.on_result_metadata(models::ExecutionResultFormat::INLINE_ARROW, true);
  noop.record_poll(1ms);
  noop.observer()->record_result_batch(*batch());
  noop.observer()->record_result_consumed();
  noop.observer()->record_chunk_metrics({});
  noop.finalize();
  EXPECT_EQ(StatementTelemetry::noop().observer(), noop.observer());
}

}  // namespace
}  // namespace telemetry::statement
