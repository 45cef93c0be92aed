#include "reader/inline/streaming.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing.hpp"
#include "reader/ipc_fixtures.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ipc_fixtures;
using client::transport::InlineChunkFetchResult;
using kernel_error::Error;
using kernel_error::ErrorCode;
using reader::InlineStreamingReader;
using reader::inline_::streaming::channel_capacity;
using reader::inline_::streaming::InlineChunkSource;
using reader::inline_::streaming::InlineStreamingProvider;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr auto kPatience = 10s;  // generous: the CI machine may be loaded

util::runtime::Handle runtime_handle() { return test_support::shared_test_runtime(); }

// A run time of the test's own, whose background work is only the test's.
std::shared_ptr<util::runtime::Runtime> own_runtime() {
  auto runtime = util::runtime::Runtime::create({.thread_name = "inline-own", .worker_threads = 1});
  EXPECT_TRUE(runtime) << runtime.error().to_string();
  return runtime.value_or(nullptr);
}

// Rows first .. first + sizes[0] - 1 in one batch, and so on.
Bytes chunk_bytes(std::int64_t first, const std::vector<std::int64_t>& sizes) {
  Batches batches;
  for (auto rows : sizes) {
    batches.push_back(batch(first, rows));
    first += rows;
  }
  return ipc_stream(schema(), batches);
}

// One answer: chunk `index` of `rows` rows starting at row `offset`, in one batch.
InlineChunkFetchResult answer(std::int64_t index, std::int64_t offset, std::int64_t rows,
                              std::optional<std::int64_t> next) {
  return {chunk_bytes(offset, {rows}), index, offset, rows, next};
}

struct Request {
  std::string statement_id;
  std::int64_t chunk_index;
  std::int64_t row_offset;
  bool operator==(const Request&) const = default;
};

// Answers each request with `respond`, recording it first.
class ScriptedSource final : public InlineChunkSource {
 public:
  using Respond = std::function<Result<InlineChunkFetchResult>(std::int64_t chunk, std::stop_token stop)>;
  explicit ScriptedSource(Respond respond) : respond_(std::move(respond)) {}

  void fmt(std::string& out) const override { out += "ScriptedSource"; }
  Result<InlineChunkFetchResult> get_inline_chunk(std::string_view statement_id, std::int64_t chunk_index,
                                                  std::int64_t row_offset, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({std::string(statement_id), chunk_index, row_offset});
      changed_.notify_all();
    }
    return respond_(chunk_index, stop);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return requests_.size() >= n; });
  }

 private:
  Respond respond_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
};

// Answers from a table by chunk index; a missing index fails the test.
ScriptedSource::Respond from_table(std::vector<Result<InlineChunkFetchResult>> table) {
  return [table = std::move(table)](std::int64_t chunk, std::stop_token) -> Result<InlineChunkFetchResult> {
    if (chunk < 0 || static_cast<std::size_t>(chunk) >= table.size()) {
      ADD_FAILURE() << "unexpected request for chunk " << chunk;
      return Err(Error::internal().message("unexpected request"));
    }
    return table[static_cast<std::size_t>(chunk)];
  };
}

struct Reader {
  std::shared_ptr<ScriptedSource> source;
  std::unique_ptr<InlineStreamingReader> reader;
};

// A reader whose first chunk (index 0) holds rows 0 .. first_rows - 1.
Reader make_reader(ScriptedSource::Respond respond, std::optional<std::int64_t> next_chunk_index,
                   std::int64_t first_rows = 3, std::size_t max_chunks = 4,
                   util::runtime::Handle handle = runtime_handle(),
                   std::map<std::int64_t, std::int64_t> manifest_chunk_rows = {}) {
  auto source = std::make_shared<ScriptedSource>(std::move(respond));
  auto provider = InlineStreamingProvider::new_(source, "stmt-7", chunk_bytes(0, {first_rows}), 0, 0, first_rows,
                                                next_chunk_index, false, max_chunks, nullptr, handle,
                                                std::move(manifest_chunk_rows));
  EXPECT_TRUE(provider) << provider.error().to_string();
  auto schema = (*provider)->schema();
  return {std::move(source), std::make_unique<InlineStreamingReader>(std::move(*provider), std::move(schema))};
}

// Values of column "a" up to the end or the first error, which is returned too.
// A result that never ends fails the test instead of hanging it.
std::pair<std::vector<std::int64_t>, std::optional<Error>> drain(reader::ResultReader& r) {
  std::vector<std::int64_t> values;
  for (;;) {
    if (values.size() > 1000) {
      ADD_FAILURE() << "the result does not end";
      return {values, std::nullopt};
    }
    auto b = r.next_batch();
    if (!b) return {values, b.error()};
    if (!*b) return {values, std::nullopt};
    auto column = std::static_pointer_cast<arrow::Int64Array>((*b)->column(0));
    for (std::int64_t i = 0; i < column->length(); ++i) values.push_back(column->Value(i));
  }
}

std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Waits until `weak` has expired, that is until the task let go of it.
template <typename T>
bool released(const std::weak_ptr<T>& weak) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(InlineStreaming, ChannelHoldsTheBoundLessTheChunkInUseButAtLeastOne) {
  struct Case {
    std::size_t max_chunks;
    std::size_t capacity;
  };
  for (auto [max_chunks, capacity] : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{16, 15}}) {
    EXPECT_EQ(channel_capacity(max_chunks), capacity) << max_chunks;
  }
}

TEST(InlineStreaming, RequestsFollowTheAnswersAndRowsComeInOrder) {
  auto capture = logging::testing::capture();
  // Chunk 1 has two batches; the answers' own offsets drive the next request.
  InlineChunkFetchResult second{chunk_bytes(3, {2, 2}), 1, 3, 4, 2};
  auto r = make_reader(from_table({Err(Error::internal()), second, answer(2, 7, 5, std::nullopt)}), 1);

  auto [values, error] = drain(*r.reader);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(values, iota(12));
  EXPECT_THAT(r.source->requests(), ElementsAre(Request{"stmt-7", 1, 3}, Request{"stmt-7", 2, 7}));

  for (int i = 0; i < 3; ++i) {  // the end stays the end and asks for nothing more
    auto b = r.reader->next_batch();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, nullptr);
  }
  EXPECT_EQ(r.source->requests().size(), 2u);

  auto debug = capture.messages(logging::Level::Debug);
  EXPECT_THAT(debug, Contains("inline prefetch: pushed chunk 1 (2 batches); next_chunk_index=Some(2)"));
  EXPECT_THAT(debug, Contains("inline prefetch: pushed chunk 2 (1 batches); next_chunk_index=None"));
  EXPECT_THAT(debug, Contains("inline prefetch: end-of-stream after chunk 2; closing channel"));
  EXPECT_THAT(debug, Contains("Drained inline chunk 1 (2 batches)"));
}

TEST(InlineStreaming, WithoutNextChunkTheFirstChunkIsAllAndNothingIsRequested) {
  auto r = make_reader(from_table({}), std::nullopt, 4);
  auto [values, error] = drain(*r.reader);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(values, iota(4));
  EXPECT_TRUE(r.source->requests().empty());
}

TEST(InlineStreaming, ErrorArrivesAfterEveryEarlierChunkAndSticks) {
  struct Case {
    const char* name;
    Result<InlineChunkFetchResult> chunk2;  // the answer for chunk 2
    ErrorCode code;
    const char* message_start;
    const char* logged;  // start of the ERROR event
  };
  InlineChunkFetchResult equal = answer(2, 5, 1, 2);
  InlineChunkFetchResult behind = answer(2, 5, 1, 1);
  InlineChunkFetchResult garbage{Bytes{1, 2, 3}, 2, 5, 1, std::nullopt};
  InlineChunkFetchResult short_of_its_count{chunk_bytes(5, {2}), 2, 5, 3, std::nullopt};
  std::vector<Case> cases = {
      {"request fails", Err(Error::network_error().message("connection reset")), ErrorCode::NetworkError,
       "connection reset", "inline prefetch: get_inline_chunk(chunk=2, row_offset=5) failed: "},
      {"next index equals the chunk's", equal, ErrorCode::DataLoss,
       "Server returned non-monotonic next_chunk_index: chunk=2 next_chunk_index=2; refusing to spin",
       "inline prefetch: DataLoss: Server returned non-monotonic"},
      {"next index goes back", behind, ErrorCode::DataLoss,
       "Server returned non-monotonic next_chunk_index: chunk=2 next_chunk_index=1; refusing to spin",
       "inline prefetch: DataLoss: Server returned non-monotonic"},
      {"fewer rows than announced", short_of_its_count, ErrorCode::DataLoss,
       "Chunk 2 holds 2 rows, fewer than the 3 rows it announces", "inline prefetch: DataLoss: Chunk 2 holds 2 rows"},
      {"attachment does not decode", garbage, ErrorCode::Internal, "Failed to create Arrow IPC reader: ",
       "inline prefetch: parse_arrow_ipc(chunk=2, bytes=3) failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = logging::testing::capture();
    // The smallest channel: the error waits behind chunk 1 until the consumer gets there.
    auto r = make_reader(from_table({Err(Error::internal()), answer(1, 3, 2, 2), c.chunk2}), 1, 3, 1);

    auto [values, error] = drain(*r.reader);
    EXPECT_EQ(values, iota(5));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_THAT(error->message_text, StartsWith(c.message_start));
    for (int i = 0; i < 2; ++i) {
      auto again = r.reader->next_batch();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), *error);
    }
    EXPECT_EQ(r.source->requests().size(), 2u);  // never chunk 3, nor chunk 2 again
    EXPECT_THAT(capture.messages(logging::Level::Error), Contains(StartsWith(c.logged)));
  }
}

// The manifest's entry for a chunk announces rows too: a later chunk short of
// it ends the result although its own answer's count agrees with its rows.
TEST(InlineStreaming, ALaterChunkShortOfItsManifestEntryIsDataLoss) {
  auto r = make_reader(from_table({Err(Error::internal()), answer(1, 3, 2, std::nullopt)}), 1, 3, 4, runtime_handle(),
                       {{0, 3}, {1, 5}});
  auto [values, error] = drain(*r.reader);
  EXPECT_EQ(values, iota(3));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::DataLoss);
  EXPECT_EQ(error->message_text, "Chunk 1 holds 2 rows, fewer than the 5 rows it announces");
}

TEST(InlineStreaming, FirstChunkWithoutBatchesTakesTheFallbackSchema) {
  auto capture = logging::testing::capture();
  auto fallback = arrow::schema({arrow::field("from_manifest", arrow::utf8())});
  auto source = std::make_shared<ScriptedSource>(from_table({Err(Error::internal()), answer(1, 0, 2, std::nullopt)}));
  auto provider = InlineStreamingProvider::new_(source, "stmt-7", ipc_stream(schema(), {}), 0, 0, 0, 1, false, 4,
                                                fallback, runtime_handle());
  ASSERT_TRUE(provider) << provider.error().to_string();
  EXPECT_EQ((*provider)->schema(), fallback);

  InlineStreamingReader r(*provider, (*provider)->schema());
  auto [values, error] = drain(r);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(values, iota(2));
  EXPECT_THAT(source->requests(), ElementsAre(Request{"stmt-7", 1, 0}));
  EXPECT_THAT(capture.messages(logging::Level::Debug), Contains("Drained inline chunk 0 (0 batches)"));
}

TEST(InlineStreaming, SchemaComesFromTheFirstBatchElseTheReaderReportsItMissing) {
  auto with_rows = make_reader(from_table({}), std::nullopt);
  auto got = with_rows.reader->schema();
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->Equals(*schema()));

  auto source = std::make_shared<ScriptedSource>(from_table({}));
  auto provider = InlineStreamingProvider::new_(source, "stmt-7", ipc_stream(schema(), {}), 0, 0, 0, std::nullopt,
                                                false, 4, nullptr, runtime_handle());
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->schema(), nullptr);
  InlineStreamingReader r(*provider, nullptr);
  auto missing = r.schema();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(missing.error().message_text, "Schema not available for inline-Arrow streaming result");
  auto end = r.next_batch();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

TEST(InlineStreaming, UndecodableFirstChunkFailsAndStartsNothing) {
  auto source = std::make_shared<ScriptedSource>(from_table({}));
  auto runtime = own_runtime();
  for (bool lz4 : {false, true}) {
    auto provider = InlineStreamingProvider::new_(source, "stmt-7", Bytes{9, 9, 9}, 0, 0, 1, 1, lz4, 4, nullptr,
                                                  runtime->handle());
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().code, ErrorCode::Internal);
    EXPECT_THAT(provider.error().message_text, StartsWith("Failed to create Arrow IPC reader: "));
  }
  ASSERT_TRUE(test_support::background_done(runtime->handle()));
  EXPECT_TRUE(source->requests().empty());
}

TEST(InlineStreaming, NextRowOffsetSaturatesAtTheLimit) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  auto source = std::make_shared<ScriptedSource>([](std::int64_t chunk, std::stop_token) -> Result<InlineChunkFetchResult> {
    return InlineChunkFetchResult{chunk_bytes(0, {5}), chunk, kMax, 5, chunk + 1};  // the next offset saturates again
  });
  auto provider = InlineStreamingProvider::new_(source, "stmt-7", chunk_bytes(0, {5}), 0, kMax - 1, 5, 1, false, 2,
                                                nullptr, runtime_handle());
  ASSERT_TRUE(provider);
  ASSERT_TRUE(source->wait_for_requests(2));
  auto requests = source->requests();
  EXPECT_EQ(requests[0], (Request{"stmt-7", 1, kMax}));
  EXPECT_EQ(requests[1], (Request{"stmt-7", 2, kMax}));
}

TEST(InlineStreaming, PrefetchStaysWithinTheBoundAndEndsWhenTheReaderIsReleased) {
  // An endless result: every answer names a next chunk. Chunk n holds row n + 2.
  auto runtime = own_runtime();
  auto r = make_reader(
      [](std::int64_t chunk, std::stop_token) -> Result<InlineChunkFetchResult> {
        return answer(chunk, chunk + 2, 1, chunk + 1);
      },
      1, 3, /*max_chunks=*/2, runtime->handle());
  std::weak_ptr<ScriptedSource> source = r.source;
  // Channel of one: chunk 1 waits in it, chunk 2 waits in the task, nothing more is asked for.
  ASSERT_TRUE(r.source->wait_for_requests(2));

  auto first = r.reader->next_batch();  // the consumer has not even started on chunk 1
  ASSERT_TRUE(first && *first);
  auto capture = logging::testing::capture();
  r.reader.reset();
  auto shared_source = std::move(r.source);
  ASSERT_TRUE(test_support::background_done(runtime->handle()));  // the task has ended: its requests are all in
  EXPECT_THAT(shared_source->requests(), ElementsAre(Request{"stmt-7", 1, 3}, Request{"stmt-7", 2, 4}));
  shared_source.reset();
  EXPECT_TRUE(source.expired()) << "the prefetch task still holds the source";
  EXPECT_TRUE(capture.messages(logging::Level::Error).empty());
}

// A result nobody reads holds no thread: the prefetch ends once the bound is
// reached, and the reader starts it again as it takes chunks.
TEST(InlineStreaming, UnreadResultHoldsNoTaskAndReadingResumesThePrefetch) {
  auto runtime = own_runtime();
  // Chunks 1..7 of one row each after the first chunk's three rows.
  auto r = make_reader(
      [](std::int64_t chunk, std::stop_token) -> Result<InlineChunkFetchResult> {
        return answer(chunk, chunk + 2, 1, chunk < 7 ? std::optional<std::int64_t>(chunk + 1) : std::nullopt);
      },
      1, 3, /*max_chunks=*/1, runtime->handle());
  ASSERT_TRUE(r.source->wait_for_requests(2));
  ASSERT_TRUE(test_support::background_done(runtime->handle()));
  EXPECT_EQ(r.source->requests().size(), 2u);

  auto [values, error] = drain(*r.reader);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(values, iota(10));
  EXPECT_EQ(r.source->requests().size(), 7u);
}

TEST(InlineStreaming, ReleaseDoesNotWaitForARequestInFlight) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto r = make_reader(
      [stopped](std::int64_t, std::stop_token stop) -> Result<InlineChunkFetchResult> {
        // A request that only ends when it is aborted.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        *stopped = true;
        return Err(Error::new_(ErrorCode::Cancelled).message("request cancelled"));
      },
      1);
  ASSERT_TRUE(r.source->wait_for_requests(1));
  std::weak_ptr<ScriptedSource> source = r.source;
  r.source.reset();
  auto capture = logging::testing::capture();
  r.reader.reset();  // returns while the request is still in flight, then aborts it
  EXPECT_TRUE(released(source));
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(capture.messages(logging::Level::Error).empty());  // an abort is not a failure
}

// Holds requests until opened; opens on destruction so no task is left waiting.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;

  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(InlineStreaming, StopWhileWaitingIsCancelledAndTheStreamGoesOn) {
  auto gate = std::make_shared<Gate>();
  std::unique_ptr<Gate, void (*)(Gate*)> opener(gate.get(), [](Gate* g) { g->release(); });
  auto r = make_reader(
      [gate](std::int64_t chunk, std::stop_token) -> Result<InlineChunkFetchResult> {
        gate->wait();
        return answer(chunk, 3, 2, std::nullopt);
      },
      1);
  ASSERT_TRUE(r.reader->next_batch());  // the first chunk's one batch

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = r.reader->next_batch(stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, ErrorCode::Cancelled);

  gate->release();
  auto [values, error] = drain(*r.reader);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(values, (std::vector<std::int64_t>{3, 4}));
}

// However the fetch of a later chunk ends, the reader is woken with its
// outcome: memory refused to it (in the task or in the consumer, whichever
// fetched) ends the result with ResourceExhausted after the rows before it,
// and no thread for the task leaves the fetch to the consumer.
TEST(InlineStreaming, AFetchThatThrowsOrNeverRunsWakesTheReaderWithItsOutcome) {
  using util::runtime::fault_points::Point;
  struct Case {
    const char* name;
    std::optional<Point> armed;  // many times over, or once for InlineFetch
    bool chunk2_throws;           // the answer for chunk 2 is refused memory
    std::int64_t rows;            // read before the end or the error
    std::optional<ErrorCode> code;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"memory refused to the first fetch", Point::InlineFetch, false, 3, ErrorCode::ResourceExhausted, 0},
      {"memory refused while chunk 2 is fetched", std::nullopt, true, 5, ErrorCode::ResourceExhausted, 2},
      {"no thread for the prefetch", Point::ThreadStart, false, 9, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = own_runtime();  // its blocking pool has no thread yet
    if (c.armed) util::runtime::fault_points::arm(*c.armed, *c.armed == Point::InlineFetch ? 1 : 1000);
    auto respond = [&c](std::int64_t chunk, std::stop_token) -> Result<InlineChunkFetchResult> {
      if (chunk == 1) return answer(1, 3, 2, 2);
      if (c.chunk2_throws) throw std::bad_alloc();
      return answer(2, 5, 4, std::nullopt);
    };
    auto r = make_reader(respond, 1, 3, 4, runtime->handle());
    auto [values, error] = drain(*r.reader);
    util::runtime::fault_points::disarm_all();
    EXPECT_EQ(values, iota(c.rows));
    EXPECT_EQ(r.source->requests().size(), c.requests);
    if (!c.code) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, *c.code);
    EXPECT_EQ(error->message_text, "out of memory while fetching an inline chunk");
    for (int i = 0; i < 2; ++i) {  // later reads fail too: no row is skipped
      auto again = r.reader->next_batch();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), *error);
    }
    EXPECT_EQ(r.source->requests().size(), c.requests);
  }
}

TEST(InlineStreaming, PrefetchThatNeverRunsIsAnErrorNotAShortResult) {
  auto runtime = util::runtime::Runtime::create({.thread_name = "inline-gone", .worker_threads = 1});
  ASSERT_TRUE(runtime);
  auto handle = (*runtime)->handle();
  (*runtime)->shutdown();
  auto r = make_reader(from_table({}), 1, 3, 4, handle);

  auto [values, error] = drain(*r.reader);
  EXPECT_EQ(values, iota(3));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::Internal);
  EXPECT_EQ(error->message_text, "inline prefetch stopped before the end of the result");
  auto again = r.reader->next_batch();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), *error);
  EXPECT_TRUE(r.source->requests().empty());
}

}  // namespace
