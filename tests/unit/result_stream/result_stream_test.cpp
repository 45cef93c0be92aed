/*
 * Tests ResultStream, which takes a ResultReader, reads its schema when built and then hands out
 * batches. Along the way it reports to an attached telemetry observer: each batch, then chunk
 * metrics and consumption at the end, and finalize, with or without an error. Script holds the
 * reader's answers and records calls and release, so it outlives the ScriptedReader that the
 * stream owns. RecordingObserver turns each report into a short string under a mutex, because
 * reports can come from other threads. The last group builds streams with a statement id, a
 * transport and a runtime handle, and checks that releasing them closes the statement on the
 * runtime's worker, where a failed close is only logged.
 */
#include "result_stream/result_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arrow/record_batch.h>

#include "client/transport/transport.hpp"
#include "logging/testing.hpp"
#include "reader/ipc_fixtures.hpp"
#include "reader/result_reader.hpp"
#include "support/eventually.hpp"
#include "support/transport_stub.hpp"
#include "telemetry/statement.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using ipc_fixtures::batch;
using ipc_fixtures::schema;
using result_stream::ResultStream;
using testing::ElementsAre;
using testing::IsEmpty;

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// What a scripted reader answers and what it was asked; outlives the reader.
struct Script {
  // Defaults to the fixture schema. Tests replace it with an error to make building fail.
  Result<std::shared_ptr<arrow::Schema>> schema = ipc_fixtures::schema();
  std::deque<Result<BatchPtr>> answers;  // then the end of the result
  std::optional<reader::ChunkMetrics> metrics;
  // Counts every next_batch call, including those that return the end. Tests use it to show when
  // the stream stops asking the reader.
  int next_calls = 0;
  // Set by the reader's destructor, so tests can see when the stream let go of the reader.
  bool released = false;
};

class ScriptedReader final : public reader::ResultReader {
 public:
  explicit ScriptedReader(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedReader() override { script_->released = true; }

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token) override { return script_->schema; }
  Result<BatchPtr> next_batch(std::stop_token) override {
    ++script_->next_calls;
    if (script_->answers.empty()) return nullptr;
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }
  std::optional<reader::ChunkMetrics> metrics() const override { return script_->metrics; }

 private:
  std::shared_ptr<Script> script_;
};

// Records every report as a short text: "batch 3", "consumed", "metrics",
// "finalize" or "finalize: <error message>".
class RecordingObserver final : public telemetry::statement::StatementOperationObserver {
 public:
  void on_statement_submitted(const std::string&) override {}
  void on_result_metadata(telemetry::models::ExecutionResultFormat, bool) override {}
  void record_poll(std::chrono::nanoseconds) override {}
  void record_result_batch(const arrow::RecordBatch& b) override { add("batch " + std::to_string(b.num_rows())); }
  void record_result_consumed() override { add("consumed"); }
  void record_chunk_metrics(const reader::ChunkMetrics&) override { add("metrics"); }
  // A null error pointer means the statement finished without error.
  void finalize(const kernel_error::Error* error) override {
    add(error ? "finalize: " + error->message_text : "finalize");
  }
  std::vector<std::string> events() const {
    // Returns a copy taken under the lock, so it can be read while another thread is still
    // reporting.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

kernel_error::Error boom() { return kernel_error::Error::network_error().message("boom"); }

struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();

  // Passing false leaves the stream with no observer.
  ResultStream stream(bool with_telemetry = true) {
    auto made = ResultStream::from_reader(std::make_unique<ScriptedReader>(script));
    EXPECT_TRUE(made) << made.error().to_string();
    if (with_telemetry) made->attach_telemetry(observer);
    return std::move(*made);
  }
};

// Maps an error or the end to -1, so expectations compare plain numbers.
std::int64_t rows(const Result<BatchPtr>& got) {
  EXPECT_TRUE(got) << got.error().to_string();
  if (!got || !*got) return -1;
  return (*got)->num_rows();
}

// --- building ---

TEST(ResultStream, KeepsTheReadersSchema) {
  // Building reads the schema but no batch, so next_calls stays 0.
  Fixture f;
  auto s = *f.script->schema;
  ResultStream stream = f.stream();
  EXPECT_EQ(stream.schema(), s);
  EXPECT_EQ(f.script->next_calls, 0);
}

// When the schema fails, from_reader returns that same error and the reader is destroyed.
TEST(ResultStream, SchemaFailureReleasesTheReader) {
  Fixture f;
  f.script->schema = Err(boom());
  auto made = ResultStream::from_reader(std::make_unique<ScriptedReader>(f.script));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), boom());
  EXPECT_TRUE(f.script->released);
}

// --- reading and reporting ---

TEST(ResultStream, HandsOutBatchesAndReportsTheEndOnce) {
  Fixture f;
  f.script->metrics = reader::ChunkMetrics{.total_chunks_present = 2};
  f.script->answers = {batch(0, 2), batch(2, 3)};
  ResultStream stream = f.stream();
  EXPECT_EQ(rows(stream.next_batch()), 2);
  EXPECT_EQ(rows(stream.next_batch()), 3);
  EXPECT_EQ(rows(stream.next_batch()), -1);
  EXPECT_EQ(rows(stream.next_batch()), -1);
  EXPECT_EQ(f.script->next_calls, 3);  // the reader is not asked after its end
  EXPECT_THAT(f.observer->events(), ElementsAre("batch 2", "batch 3", "metrics", "consumed", "finalize"));
}

// With no metrics set, nothing is reported as metrics. close after the end adds no second
// finalize.
TEST(ResultStream, EmptyResultReportsConsumedAndFinalizeOnce) {
  Fixture f;
  ResultStream stream = f.stream();
  EXPECT_EQ(rows(stream.next_batch()), -1);
  EXPECT_EQ(rows(stream.next_batch()), -1);
  std::move(stream).close();
  EXPECT_THAT(f.observer->events(), ElementsAre("consumed", "finalize"));
}

// A peek reads one batch and a second peek returns it without reading again. next_batch then hands
// the same batch out without asking the reader. 4 calls means three batches plus one end.
TEST(ResultStream, PeekedBatchComesFirstThenTheRest) {
  Fixture f;
  f.script->answers = {batch(0, 1), batch(1, 2), batch(3, 3)};
  ResultStream stream = f.stream();
  auto peeked = stream.peek_first_batch();
  ASSERT_TRUE(peeked && *peeked);
  EXPECT_EQ(*stream.peek_first_batch(), *peeked);  // a second peek reads nothing more
  auto first = stream.next_batch();
  EXPECT_EQ(*first, *peeked);
  EXPECT_EQ(rows(stream.next_batch()), 2);
  EXPECT_EQ(rows(stream.next_batch()), 3);
  EXPECT_EQ(rows(stream.next_batch()), -1);
  EXPECT_EQ(f.script->next_calls, 4);
  // The peeked batch is reported at the peek and again when handed out.
  EXPECT_THAT(f.observer->events(),
              ElementsAre("batch 1", "batch 1", "batch 2", "batch 3", "consumed", "finalize"));
}

// A peek on an empty result succeeds with null and reports nothing. The end it saw is kept, so
// next_batch reports consumed and finalize without asking the reader again.
TEST(ResultStream, PeekOnEmptyResultLeavesTheReportToNextBatch) {
  Fixture f;
  ResultStream stream = f.stream();
  auto peeked = stream.peek_first_batch();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, nullptr);
  EXPECT_THAT(f.observer->events(), IsEmpty());
  EXPECT_EQ(rows(stream.next_batch()), -1);
  EXPECT_EQ(f.script->next_calls, 1);
  EXPECT_THAT(f.observer->events(), ElementsAre("consumed", "finalize"));
}

// Once a batch has been handed out, peek returns null without reading, and the next batch still
// follows in order.
TEST(ResultStream, PeekAfterABatchWasHandedOutReadsNothing) {
  Fixture f;
  f.script->answers = {batch(0, 1), batch(1, 2)};
  ResultStream stream = f.stream();
  EXPECT_EQ(rows(stream.next_batch()), 1);
  auto peeked = stream.peek_first_batch();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, nullptr);
  EXPECT_EQ(f.script->next_calls, 1);
  EXPECT_EQ(rows(stream.next_batch()), 2);
}

// The error is returned together with metrics, consumed and a finalize that carries its message.
// The following call asks the reader again and still gets batch 2. The later end reports nothing
// further.
TEST(ResultStream, ReaderErrorIsReturnedAndTheNextCallAsksAgain) {
  Fixture f;
  f.script->metrics = reader::ChunkMetrics{};
  f.script->answers = {batch(0, 1), Err(boom()), batch(1, 2)};
  ResultStream stream = f.stream();
  EXPECT_EQ(rows(stream.next_batch()), 1);
  auto failed = stream.next_batch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), boom());
  EXPECT_EQ(rows(stream.next_batch()), 2);
  EXPECT_EQ(rows(stream.next_batch()), -1);
  // After the error's finalize only batches are reported.
  EXPECT_THAT(f.observer->events(),
              ElementsAre("batch 1", "metrics", "consumed", "finalize: boom", "batch 2"));
}

// An error during a peek is reported as consumed and then finalize with its message. No metrics
// appear because none were set.
TEST(ResultStream, PeekErrorFinalizesWithIt) {
  Fixture f;
  f.script->answers = {Err(boom())};
  ResultStream stream = f.stream();
  auto peeked = stream.peek_first_batch();
  ASSERT_FALSE(peeked);
  EXPECT_EQ(peeked.error(), boom());
  EXPECT_THAT(f.observer->events(), ElementsAre("consumed", "finalize: boom"));
}

// Dropping the stream before the end releases the reader and reports metrics and finalize, but not
// consumed.
TEST(ResultStream, ReleaseBeforeTheEndFinalizesWithoutConsumption) {
  Fixture f;
  f.script->metrics = reader::ChunkMetrics{};
  f.script->answers = {batch(0, 1), batch(1, 2)};
  {
    ResultStream stream = f.stream();
    EXPECT_EQ(rows(stream.next_batch()), 1);
  }
  EXPECT_TRUE(f.script->released);
  EXPECT_THAT(f.observer->events(), ElementsAre("batch 1", "metrics", "finalize"));
}

// finish_telemetry reports finalize only once. Later batches are still reported, but the end adds
// no second finalize.
TEST(ResultStream, FinishTelemetryReportsOnlyOnce) {
  Fixture f;
  f.script->answers = {batch(0, 1)};
  ResultStream stream = f.stream();
  stream.finish_telemetry();
  stream.finish_telemetry();
  EXPECT_EQ(rows(stream.next_batch()), 1);
  EXPECT_EQ(rows(stream.next_batch()), -1);
  std::move(stream).close();
  EXPECT_THAT(f.observer->events(), ElementsAre("finalize", "batch 1"));
}

// After re-attaching, every later report goes only to the new observer.
TEST(ResultStream, AttachingAgainReplacesTheObserver) {
  Fixture f;
  f.script->answers = {batch(0, 1)};
  ResultStream stream = f.stream();
  EXPECT_EQ(rows(stream.next_batch()), 1);
  auto second = std::make_shared<RecordingObserver>();
  stream.attach_telemetry(second);
  EXPECT_EQ(rows(stream.next_batch()), -1);
  EXPECT_THAT(f.observer->events(), ElementsAre("batch 1"));
  EXPECT_THAT(second->events(), ElementsAre("consumed", "finalize"));
}

// Only a non-null batch is reported.
TEST(ResultStream, SetCurrentBatchReportsPresentBatches) {
  Fixture f;
  ResultStream stream = f.stream();
  stream.set_current_batch(batch(0, 4));
  stream.set_current_batch(nullptr);
  EXPECT_THAT(f.observer->events(), ElementsAre("batch 4"));
}

// The moved-to stream keeps its read position and its observer, and can be read on another thread.
// Destroying it reports finalize once.
TEST(ResultStream, MovedStreamKeepsItsStateAndReportsOnce) {
  Fixture f;
  f.script->answers = {batch(0, 1), batch(1, 2)};
  ResultStream first = f.stream();
  EXPECT_EQ(rows(first.next_batch()), 1);
  std::optional<ResultStream> moved(std::move(first));
  std::thread([&] { EXPECT_EQ(rows(moved->next_batch()), 2); }).join();
  moved.reset();
  EXPECT_THAT(f.observer->events(), ElementsAre("batch 1", "batch 2", "finalize"));
}

// Move assignment releases the overwritten stream's reader and finalizes its telemetry, while the
// incoming stream's reader stays alive.
TEST(ResultStream, MoveAssignmentReleasesTheOverwrittenStream) {
  Fixture a;
  Fixture b;
  ResultStream stream = a.stream();
  stream = b.stream();
  EXPECT_TRUE(a.script->released);
  EXPECT_THAT(a.observer->events(), ElementsAre("finalize"));
  EXPECT_FALSE(b.script->released);
}

// --- background close of metadata results ---

// Only close_statement is used; it records the id and gives the scripted outcome.
class ClosingTransport final : public test_support::TransportStub {
 public:
  // The same outcome is returned for every close.
  explicit ClosingTransport(Status outcome) : outcome_(std::move(outcome)) {}

  // Records the id under the lock because it is called on the runtime's worker thread.
  Status close_statement(std::string_view statement_id, std::stop_token) override {
    std::lock_guard lock(mutex_);
    closed_.emplace_back(statement_id);
    return outcome_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  Status outcome_;
  mutable std::mutex mutex_;
  std::vector<std::string> closed_;
};

class ResultStreamCloseGuard : public testing::Test {
 protected:
  // A single worker runs the background closes one after another.
  std::shared_ptr<util::runtime::Runtime> runtime =
      util::runtime::Runtime::create({.thread_name = "close-test", .worker_threads = 1}).value();

  Result<ResultStream> metadata_stream(std::shared_ptr<Script> script, std::string id,
                                       std::shared_ptr<client::transport::Transport> transport) {
    return ResultStream::from_reader_with_close(std::make_unique<ScriptedReader>(std::move(script)), std::move(id),
                                                std::move(transport), runtime->handle(), {});
  }
};

// No close is sent while the stream is alive. After release, one close with the statement id
// arrives in the background, and no warning is logged.
TEST_F(ResultStreamCloseGuard, ReleaseClosesTheStatementInTheBackground) {
  auto transport = std::make_shared<ClosingTransport>(Status{});
  auto cap = logging::testing::capture();
  {
    auto stream = metadata_stream(std::make_shared<Script>(), "stmt-1", transport);
    ASSERT_TRUE(stream);
    EXPECT_THAT(transport->closed(), IsEmpty());
  }
  ASSERT_TRUE(eventually([&] { return !transport->closed().empty(); }));
  EXPECT_THAT(transport->closed(), ElementsAre("stmt-1"));
  runtime->shutdown();
  EXPECT_THAT(cap.messages(logging::Level::Warn), IsEmpty());
}

// A failed close only appears as a warning naming the statement and the transport error, logged
// under the kernel target.
TEST_F(ResultStreamCloseGuard, FailedCloseIsOnlyLogged) {
  auto transport = std::make_shared<ClosingTransport>(Err(kernel_error::Error::network_error().message("gone")));
  auto cap = logging::testing::capture();
  auto stream = metadata_stream(std::make_shared<Script>(), "stmt-2", transport);
  ASSERT_TRUE(stream);
  std::move(*stream).close();
  const std::string expected =
      "fire-and-forget close_statement for metadata stream stmt-2 failed: NetworkError: gone "
      "(server reclaims on session close)";
  ASSERT_TRUE(eventually([&] { return !cap.messages(logging::Level::Warn).empty(); }));
  EXPECT_THAT(cap.messages(logging::Level::Warn), ElementsAre(expected));
  for (const auto& event : cap.events()) {
    if (event.level == logging::Level::Warn) { EXPECT_EQ(event.target, logging::KERNEL_TARGET); }
  }
}

// Streams without a statement id, or whose schema failed, close nothing. A
// later stream's close, on the same single worker, shows that nothing came before it.
TEST_F(ResultStreamCloseGuard, NoStatementIdOrNoStreamClosesNothing) {
  auto transport = std::make_shared<ClosingTransport>(Status{});
  auto failing = std::make_shared<Script>();
  failing->schema = Err(boom());
  {
    auto without_id = metadata_stream(std::make_shared<Script>(), "", transport);
    ASSERT_TRUE(without_id);
    auto failed = metadata_stream(failing, "stmt-failed", transport);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), boom());
    EXPECT_TRUE(failing->released);
  }
  {
    // Only "marker" is recorded, so the stream without an id and the stream whose schema failed
    // queued no close.
    auto marker = metadata_stream(std::make_shared<Script>(), "marker", transport);
    ASSERT_TRUE(marker);
  }
  ASSERT_TRUE(eventually([&] { return !transport->closed().empty(); }));
  EXPECT_THAT(transport->closed(), ElementsAre("marker"));
}

}  // namespace
