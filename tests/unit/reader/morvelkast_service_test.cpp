// The external-link pipeline against the local SEA service: order, memory
// bound, link refresh, download retries, listing holes and prompt teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "auth/pat.hpp"
#include "client/http/client.hpp"
#include "client/sea/transport.hpp"
#include "logging/testing.hpp"
#include "reader/morvelkast/morvelkast_reader.hpp"
#include "reader/morvelkast/streaming_provider.hpp"
#include "reader/result_reader.hpp"
#include "reader/result_reader_factory.hpp"
#include "reader/simple_readers.hpp"
#include "support/captured_events.hpp"
#include "support/eventually.hpp"
#include "support/local_sea_suite.hpp"
#include "support/thread_info.hpp"
#include "types/sea/responses.hpp"
#include "runtime/fault.hpp"
#include "runtime/runtime.hpp"
#include "session/transport_reader_factory.hpp"

namespace {

using test_support::eventually;
using test_support::field_of;
using namespace std::chrono_literals;
using client::sea::SeaRestTransport;
using client::transport::ExecuteResponse;
using kernel_error::ErrorCode;
using logging::Level;
using test_support::JournalEntry;
using ::testing::HasSubstr;

// Keeps the answers it is handed; the test builds its own reader from them.
class CapturingFactory : public reader::ResultReaderFactory {
 public:
  Result<std::unique_ptr<reader::ResultReader>> create_reader(std::string_view, const ExecuteResponse& response,
                                                              std::stop_token) override {
    std::lock_guard lock(mutex_);
    last_ = response;
    return std::unique_ptr<reader::ResultReader>(std::make_unique<reader::EmptyReader>(arrow::schema({})));
  }
  ExecuteResponse last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  ExecuteResponse last_;
};

struct Drained {
  std::vector<std::int64_t> ids;
  std::optional<kernel_error::Error> error;
};

// Far more than any read here takes; a read still waiting then is stopped.
constexpr auto kReadBound = 30s;

// The next batch; a read that waits kReadBound is stopped, so that one that
// would never end fails its test instead of hanging it.
Result<std::shared_ptr<arrow::RecordBatch>> next_batch_bounded(reader::ResultReader& reader) {
  std::stop_source stop;
  std::jthread bound([&](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    if (!never.wait_for(lock, done, kReadBound, [] { return false; }) && !done.stop_requested())
      stop.request_stop();
  });
  return reader.next_batch(stop.get_token());
}

// Every value of column "id", in the order handed out, until the end, an
// error, or `max_batches` batches.
Drained drain(reader::ResultReader& reader, std::chrono::milliseconds pause = 0ms,
              std::map<std::int64_t, double>* first_seen = nullptr, std::size_t max_batches = SIZE_MAX) {
  Drained out;
  for (std::size_t n = 0; n < max_batches; ++n) {
    double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto batch = next_batch_bounded(reader);
    if (!batch) {
      out.error = batch.error();
      return out;
    }
    if (!*batch) return out;
    auto ids = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("id"));
    for (std::int64_t i = 0; i < ids->length(); ++i) out.ids.push_back(ids->Value(i));
    if (first_seen && ids->length() > 0) first_seen->emplace(ids->Value(0), before);
    std::this_thread::sleep_for(pause);
  }
  return out;
}

std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}
// The chunk number at the end of a storage path.
std::int64_t chunk_of(const JournalEntry& entry) {
  return std::stoll(entry.path.substr(entry.path.rfind('/') + 1));
}

class MorvelkastService : public test_support::LocalSeaSuite {
 protected:
  static void SetUpTestSuite() { start_service("links-test"); }
  void SetUp() override {
    ASSERT_NE(sea_, nullptr);
    sea_->reset();
    sea_->settings(R"({"inline_limit_bytes": 0, "chunk_rows": 10, "links_per_page": 3})");
    tuning_.retry_delay = 50ms;
    http_config_.custom_headers = {{"X-Custom", "custom-value"}};
    http_config_.org_id = "org-77";
  }

  void connect(const util::runtime::Handle& handle) {
    client::retry::RetryConfig global{10ms, 40ms, 30s, 2, std::nullopt};
    auto client = client::http::SelvandrixHttpClient::new_(
        http_config_, client::retry::build_retry_configs(
                          global, {{client::retry::RequestCategory::Morvelkast, {.overall_timeout = 20s, .max_retries = 0}}}));
    ASSERT_TRUE(client) << client.error().to_string();
    http_ = *client;
    http_->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>(sea_->token()));
    client::transport::TransportConfig config;
    config.poll_interval = 50ms;
    transport_ = std::make_shared<SeaRestTransport>(sea_->base_url(), sea_->warehouse_id(), config, http_, handle);
    transport_->set_reader_factory(std::make_shared<session::TransportReaderFactory>(factory_), handle);
    auto session = transport_->create_session(std::nullopt, std::nullopt, {}, {});
    ASSERT_TRUE(session) << session.error().to_string();
    session_ = *session;
  }

  // Runs `sql` and keeps its statement id: its answer, which carries links,
  // or nothing when it failed. No reader is built, so nothing is downloaded.
  std::optional<ExecuteResponse> execute(const std::string& sql, const util::runtime::Handle& h) {
    if (!transport_) connect(h);
    auto result = transport_->execute_statement(session_, sql, {}, client::transport::PollLimit{}, {});
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return std::nullopt;
    ExecuteResponse response = factory_->last();
    EXPECT_TRUE(response.result && response.result->links && !response.result->links->empty());
    if (!response.result || !response.result->links) return std::nullopt;
    statement_id_ = response.statement_id;
    lz4_ = types::sea::compression_codec(response.manifest) == types::sea::CompressionCodec::Lz4Frame;
    return response;
  }

  // Runs `sql` and builds the external-link reader over its answer.
  // `edit` may change the answer's links before the reader sees them.
  std::unique_ptr<reader::ResultReader> open(
      const std::string& sql, std::optional<util::runtime::Handle> handle = std::nullopt,
      const std::function<void(std::vector<types::morvelkast::MorvelkastLink>&)>& edit = {}) {
    util::runtime::Handle h = handle.value_or((*runtime_)->handle());
    auto executed = execute(sql, h);
    if (!executed) return nullptr;
    ExecuteResponse& response = *executed;
    sea_->clear_journal();
    if (edit) edit(*response.result->links);
    auto reader = reader::morvelkast::create_external_link_reader(
        h, tuning_, transport_, http_, statement_id_, *response.result->links,
        response.manifest ? response.manifest->total_chunk_count : std::nullopt, lz4_);
    EXPECT_TRUE(reader) << reader.error().to_string();
    return reader ? std::move(*reader) : nullptr;
  }

  static std::vector<JournalEntry> storage_gets() {
    std::vector<JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.server == "storage") out.push_back(std::move(entry));
    return out;
  }
  // Storage requests per chunk of the statement last executed (another
  // test's late ones never count).
  std::map<std::int64_t, int> downloads_per_chunk() const {
    std::map<std::int64_t, int> out;
    for (const auto& entry : storage_gets())
      if (entry.path.find(statement_id_) != std::string::npos) ++out[chunk_of(entry)];
    return out;
  }
  std::vector<JournalEntry> chunk_requests(std::string_view suffix = "") const {
    std::vector<JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.server == "api" && entry.path.find("/result/chunks/") != std::string::npos &&
          (suffix.empty() || entry.path.ends_with(suffix)))
        out.push_back(std::move(entry));
    return out;
  }

  // Every link of the statement last opened, from the service's listing.
  std::vector<types::morvelkast::MorvelkastLink> all_links() const {
    std::vector<types::morvelkast::MorvelkastLink> all;
    for (std::int64_t first = 0;; first = all.back().chunk_index + 1) {
      auto page = transport_->get_result_chunks(statement_id_, first, 0, {});
      EXPECT_TRUE(page) << page.error().to_string();
      if (!page || page->links.empty()) return all;
      all.insert(all.end(), page->links.begin(), page->links.end());
      if (!page->links.back().next_chunk_index) return all;
    }
  }

  // A link of this test's statement as the service writes it (the URL is never used).
  static std::string link_json(std::int64_t chunk) {
    return fmt::format(R"({{"chunk_index": {0}, "row_offset": {1}, "row_count": 10, "byte_count": 100,
        "external_link": "http://127.0.0.1:9/never/{0}", "expiration": "2099-01-01T00:00:00Z"}})",
                       chunk, chunk * 10);
  }

  client::http::HttpClientConfig http_config_;
  reader::ReaderTuning tuning_;
  std::shared_ptr<CapturingFactory> factory_ = std::make_shared<CapturingFactory>();
  std::shared_ptr<client::http::SelvandrixHttpClient> http_;
  std::shared_ptr<SeaRestTransport> transport_;
  std::string session_;
  std::string statement_id_;
  bool lz4_ = false;
};


constexpr std::string_view kTenChunks = "SELECT range AS id FROM range(100) ORDER BY id";

TEST_F(MorvelkastService, SlowFirstChunkStillComesFirstAndEachUrlIsFetchedOnce) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> delay(0.0, 0.25);
  std::string faults;
  for (int chunk = 0; chunk < 10; ++chunk)
    faults += fmt::format(R"({}{{"server": "storage", "path": "/{}$", "delay": {}}})", faults.empty() ? "" : ",",
                          chunk, chunk == 0 ? 0.8 : delay(random));
  sea_->script_fault(R"({"faults": [)" + faults + "]}");
  tuning_.max_chunks_in_memory = 4;
  auto capture = logging::testing::capture();
  std::vector<types::morvelkast::MorvelkastLink> given;
  auto reader = open(std::string(kTenChunks), std::nullopt, [&](auto& links) { given = links; });
  ASSERT_TRUE(reader);

  auto schema = reader->schema({});
  ASSERT_TRUE(schema) << schema.error().to_string();
  EXPECT_EQ((*schema)->field(0)->name(), "id");
  auto drained = drain(*reader);
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  EXPECT_EQ(drained.ids, iota(100));
  auto again = reader->next_batch({});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);

  auto gets = storage_gets();
  std::map<std::string, int> per_url;
  for (const auto& entry : gets) {
    ++per_url[entry.path];
    // Never Authorization; the link's header and the kernel's common headers.
    EXPECT_FALSE(entry.header("Authorization"));
    EXPECT_TRUE(entry.header("x-local-storage-key"));
    EXPECT_EQ(entry.header("X-Custom"), "custom-value");
    EXPECT_THAT(entry.header("User-Agent").value_or(""), HasSubstr("SelvandrixSQLKernel"));
    EXPECT_EQ(entry.header("x-selvandrix-org-id"), "org-77");
    EXPECT_EQ(entry.status, 200);
  }
  EXPECT_EQ(per_url.size(), 10u);
  // The link's URL byte for byte.
  ASSERT_FALSE(given.empty());
  for (const auto& link : given) {
    auto it = std::find_if(gets.begin(), gets.end(), [&](const JournalEntry& e) { return chunk_of(e) == link.chunk_index; });
    ASSERT_NE(it, gets.end());
    EXPECT_EQ(sea_->storage_url() + it->path + "?" + it->query, link.url);
  }
  for (const auto& [url, count] : per_url) EXPECT_EQ(count, 1) << url;

  // Logged without the signature.
  for (const auto& event : capture.events())
    if (event.message.starts_with("Downloading chunk")) { EXPECT_THAT(event.message, ::testing::Not(HasSubstr("?"))); }

  auto metrics = reader->metrics();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->total_chunks_present, 10);
  EXPECT_EQ(metrics->total_chunks_iterated, 10u);
  ASSERT_TRUE(metrics->initial_chunk_latency);
  EXPECT_GE(*metrics->initial_chunk_latency, 700ms);
  EXPECT_GE(*metrics->slowest_chunk_latency, *metrics->initial_chunk_latency);
}

TEST_F(MorvelkastService, AtMostTheBudgetIsDownloadedAheadOfTheConsumer) {
  sea_->script_fault(R"({"server": "storage", "path": "/results/", "delay": 0.1, "times": 10})");
  tuning_.max_chunks_in_memory = 2;
  auto reader = open(std::string(kTenChunks));
  ASSERT_TRUE(reader);
  // The pipeline fills its budget before the consumer starts.
  ASSERT_TRUE(eventually([] {
    auto gets = storage_gets();
    return std::count_if(gets.begin(), gets.end(), [](const JournalEntry& e) { return e.answered.has_value(); }) >= 2;
  }));
  std::map<std::int64_t, double> first_seen;  // first id of a chunk -> time before the call that gave it
  auto drained = drain(*reader, 150ms, &first_seen);
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  EXPECT_EQ(drained.ids, iota(100));

  auto gets = storage_gets();
  ASSERT_EQ(gets.size(), 10u);
  for (const auto& entry : gets) {
    std::int64_t chunk = chunk_of(entry);
    if (chunk >= 2) {
      // Chunk k waits for chunk k-2's release, which happens inside the call that hands it out.
      ASSERT_TRUE(first_seen.contains((chunk - 2) * 10));
      EXPECT_GE(entry.received, first_seen[(chunk - 2) * 10]) << "chunk " << chunk;
    }
    int in_flight = 0;
    for (const auto& other : gets)
      if (other.received <= entry.received && other.answered && *other.answered > entry.received) ++in_flight;
    EXPECT_LE(in_flight, 2) << "chunk " << chunk;
  }
}

TEST_F(MorvelkastService, ExpiredLinksAreRefreshedInOneBatchBeforeAnyDownload) {
  auto capture = logging::testing::capture();
  auto reader = open(std::string(kTenChunks) + " /* sea: expired_links */");
  ASSERT_TRUE(reader);
  auto drained = drain(*reader);
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  EXPECT_EQ(drained.ids, iota(100));

  EXPECT_EQ(chunk_requests("/chunks/0").size(), 1u);
  for (const auto& entry : storage_gets()) EXPECT_EQ(entry.status, 200) << entry.path;  // never stale
  std::vector<logging::testing::CapturedEvent> issued;
  for (auto& event : capture.events())
    if (event.message.starts_with("Issuing batched link refresh")) issued.push_back(event);
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].message, "Issuing batched link refresh from chunk 0 (row_offset=0)");
  EXPECT_EQ(field_of(issued[0], "statement_id"), statement_id_);
}

TEST_F(MorvelkastService, RefreshAnswerWithHolesIsRefused) {
  std::string body = R"({"external_links": [)" + link_json(0) + "," + link_json(2) + "]}";
  sea_->script_fault(fmt::format(R"({{"server": "api", "path": "/result/chunks/0$", "status": 200, "times": 2,
                                     "body": {}}})",
                                 [&] {
                                   std::string quoted = "\"";
                                   for (char c : body) {
                                     if (c == '"' || c == '\\') quoted += '\\';
                                     if (c != '\n') quoted += c;
                                   }
                                   return quoted + "\"";
                                 }()));
  auto capture = logging::testing::capture();
  auto reader = open(std::string(kTenChunks) + " /* sea: expired_links */");
  ASSERT_TRUE(reader);
  auto batch = reader->next_batch({});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().code, ErrorCode::Internal);
  EXPECT_EQ(batch.error().message_text, "Link refresh RPC failed for chunk 0");
  ASSERT_TRUE(batch.error().cause);
  const std::string holes =
      "Refresh response has interior holes in range [0, 2]: missing chunks [1]. Refusing to accept a partial "
      "window — held-back chunks would loop refresh forever.";
  EXPECT_EQ(batch.error().cause->code, ErrorCode::InvalidArgument);
  EXPECT_EQ(batch.error().cause->message_text, holes);
  EXPECT_THAT(capture.messages(Level::Warn),
              ::testing::Contains("Proactive batched refresh failed for chunk 0: InvalidArgument: " + holes +
                                  "; will fall through to per-download retry path"));
  for (const auto& entry : storage_gets()) EXPECT_NE(chunk_of(entry), 0);  // chunk 0 was never downloaded stale
}

TEST_F(MorvelkastService, StorageFailuresAreRetriedAfterThePause) {
  struct Case {
    int failures;
    bool complete;
  };
  for (const Case& c : {Case{2, true}, Case{5, false}}) {
    SCOPED_TRACE(c.failures);
    sea_->reset();
    sea_->settings(R"({"inline_limit_bytes": 0, "chunk_rows": 10, "links_per_page": 3})");
    transport_.reset();
    sea_->script_fault(fmt::format(R"({{"server": "storage", "path": "/0$", "status": 503, "times": {}}})",
                                   c.failures));
    auto capture = logging::testing::capture();
    auto reader = open(std::string(kTenChunks));
    ASSERT_TRUE(reader);
    auto drained = drain(*reader);
    std::vector<std::string> retries;
    for (const auto& message : capture.messages(Level::Warn))
      if (message.starts_with("Chunk 0 download failed")) retries.push_back(message);
    if (c.complete) {
      ASSERT_FALSE(drained.error) << drained.error->to_string();
      EXPECT_EQ(drained.ids, iota(100));
      ASSERT_EQ(retries.size(), 2u);
    } else {
      ASSERT_TRUE(drained.error);
      EXPECT_TRUE(drained.ids.empty());
      EXPECT_EQ(drained.error->http_status, 503);
      ASSERT_EQ(retries.size(), 4u);
      EXPECT_THAT(retries[3], ::testing::StartsWith("Chunk 0 download failed (attempt 4/5): "));
      EXPECT_THAT(retries[3], ::testing::EndsWith(", retrying..."));
      // The error sticks.
      auto again = reader->next_batch({});
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), *drained.error);
    }
    EXPECT_THAT(retries[0], ::testing::StartsWith("Chunk 0 download failed (attempt 1/5): "));
    std::vector<JournalEntry> attempts;
    for (auto& entry : storage_gets())
      if (chunk_of(entry) == 0) attempts.push_back(entry);
    ASSERT_EQ(attempts.size(), c.complete ? 3u : 5u);
    for (std::size_t i = 1; i < attempts.size(); ++i)
      EXPECT_GE(attempts[i].received - attempts[i - 1].received, 0.045);  // the pause
  }
}

TEST_F(MorvelkastService, EndToEndDeadline) {
  tuning_.download_deadline = 300ms;
  sea_->script_fault(R"({"server": "storage", "path": "/0$", "delay": 20, "times": 3})");
  auto reader = open(std::string(kTenChunks));
  ASSERT_TRUE(reader);
  auto start = std::chrono::steady_clock::now();
  auto batch = reader->next_batch({});
  ASSERT_FALSE(batch);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the download would take 20 s
  EXPECT_EQ(batch.error().code, ErrorCode::Timeout);
  EXPECT_TRUE(batch.error().retryable);
  EXPECT_EQ(batch.error().message_text, "Morvelkast chunk 0 download exceeded the 0.3s end-to-end deadline");
}

TEST_F(MorvelkastService, ListingHoleIsFetchedAgainOrEndsWithDataLoss) {
  // One empty page: the prefetch skips chunk 3, the scheduler asks again,
  // also once the rest of the listing is complete (budget 1: the scheduler comes late).
  for (std::size_t budget : {16u, 1u}) {
    SCOPED_TRACE(budget);
    tuning_.max_chunks_in_memory = budget;
    auto reader = open(std::string(kTenChunks) + " /* sea: missing_links=1 */");
    ASSERT_TRUE(reader);
    auto drained = drain(*reader, budget == 1 ? 20ms : 0ms);
    ASSERT_FALSE(drained.error) << drained.error->to_string();
    EXPECT_EQ(drained.ids, iota(100));
  }

  // Every page empty: chunk 3 never gets a link.
  tuning_.max_chunks_in_memory = 16;
  auto reader = open(std::string(kTenChunks) + " /* sea: missing_links=20 */");
  ASSERT_TRUE(reader);
  auto drained = drain(*reader);
  EXPECT_EQ(drained.ids, iota(30));
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->code, ErrorCode::DataLoss);
  EXPECT_EQ(drained.error->message_text, "Link for chunk 3 is missing from the service's link listing");
}

// A listing that claims to be complete but lacks chunk 3. Listings after the
// first wait until `open()`, so the consumer can reach the hole before the
// scheduler has asked about it again.
class HoleyListing final : public reader::morvelkast::link_fetcher::ChunkLinkFetcher {
 public:
  HoleyListing(std::vector<types::morvelkast::MorvelkastLink> listed,
               std::vector<types::morvelkast::MorvelkastLink> second_answer)
      : listed_(std::move(listed)), second_answer_(std::move(second_answer)) {}
  std::string debug_string() const override { return "HoleyListing"; }
  Result<client::transport::ChunkLinkFetchResult> fetch_links(std::int64_t index, std::int64_t,
                                                              std::stop_token stop) override {
    if (index > 0) {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, stop, [&] { return open_; });
    }
    client::transport::ChunkLinkFetchResult out;
    for (const auto& link : listed_)
      if (link.chunk_index >= index) out.links.push_back(link);
    return out;  // has_more false
  }
  Result<types::morvelkast::MorvelkastLink> refetch_link(std::int64_t, std::int64_t, std::stop_token) override {
    return Err(kernel_error::Error::internal());
  }
  Result<std::vector<types::morvelkast::MorvelkastLink>> refetch_links_from(std::int64_t, std::int64_t,
                                                                            std::stop_token) override {
    return second_answer_;
  }
  std::string_view statement_id() const override { return "holey"; }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::vector<types::morvelkast::MorvelkastLink> listed_, second_answer_;
  std::mutex mutex_;
  std::condition_variable_any opened_;
  bool open_ = false;
};

TEST_F(MorvelkastService, CompleteListingWithAHoleBelowTheTotalIsNoEnd) {
  ASSERT_TRUE(execute(std::string(kTenChunks), (*runtime_)->handle()));
  auto all = all_links();
  ASSERT_EQ(all.size(), 10u);
  auto without_3 = all;
  without_3.erase(without_3.begin() + 3);
  struct Case {
    std::vector<types::morvelkast::MorvelkastLink> second_answer;
    std::size_t rows;
    bool data_loss;
  };
  for (const Case& c : {Case{{all.begin() + 3, all.end()}, 100, false}, Case{{}, 30, true}}) {
    for (bool consumer_first : {false, true}) {
      SCOPED_TRACE(fmt::format("rows {}, consumer at the hole first: {}", c.rows, consumer_first));
      auto fetcher = std::make_shared<HoleyListing>(without_3, c.second_answer);
      if (!consumer_first) fetcher->open();
      auto downloader = std::make_shared<reader::morvelkast::chunk_downloader::ChunkDownloader>(http_, 0.1, lz4_);
      auto provider = reader::morvelkast::streaming_provider::StreamingMorvelkastProvider::new_(
          (*runtime_)->handle(), tuning_, fetcher, downloader, 10);
      reader::MorvelkastResultReader reader(provider);
      Drained drained;
      while (drained.ids.size() < 30) {  // chunks 0 to 2, listed at once
        auto batch = reader.next_batch({});
        ASSERT_TRUE(batch && *batch);
        auto ids = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("id"));
        for (std::int64_t i = 0; i < ids->length(); ++i) drained.ids.push_back(ids->Value(i));
      }
      // The scheduler asks about chunk 3 only once the consumer already waits there.
      std::jthread opener([&] {
        std::this_thread::sleep_for(100ms);
        fetcher->open();
      });
      auto rest = drain(reader);
      drained.ids.insert(drained.ids.end(), rest.ids.begin(), rest.ids.end());
      EXPECT_EQ(drained.ids, iota(static_cast<std::int64_t>(c.rows)));
      ASSERT_EQ(rest.error.has_value(), c.data_loss);
      if (c.data_loss) {
        EXPECT_EQ(rest.error->code, ErrorCode::DataLoss);
        EXPECT_EQ(rest.error->message_text, "Link for chunk 3 is missing from the service's link listing");
      }
    }
  }
}

// Chunks 0 and 1 are listed at once; the rest of the listing also, except
// for the first request for it, which is answered only on `release`.
class SlowFirstListingOfTheRest final : public reader::morvelkast::link_fetcher::ChunkLinkFetcher {
 public:
  explicit SlowFirstListingOfTheRest(std::vector<types::morvelkast::MorvelkastLink> all) : all_(std::move(all)) {}
  std::string debug_string() const override { return "SlowFirstListingOfTheRest"; }
  Result<client::transport::ChunkLinkFetchResult> fetch_links(std::int64_t index, std::int64_t,
                                                              std::stop_token stop) override {
    client::transport::ChunkLinkFetchResult out;
    bool first_page = index < 2;
    for (const auto& link : all_)
      if (link.chunk_index >= index && (!first_page || link.chunk_index < 2)) out.links.push_back(link);
    out.has_more = first_page;
    if (!first_page) {
      std::unique_lock lock(mutex_);
      if (rest_asked_++ == 0) {
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return released_; });
      }
    }
    return out;
  }
  Result<types::morvelkast::MorvelkastLink> refetch_link(std::int64_t, std::int64_t, std::stop_token) override {
    return Err(kernel_error::Error::internal());
  }
  Result<std::vector<types::morvelkast::MorvelkastLink>> refetch_links_from(std::int64_t, std::int64_t,
                                                                            std::stop_token) override {
    return Err(kernel_error::Error::internal());
  }
  std::string_view statement_id() const override { return "slow-listing"; }

  bool wait_until_rest_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return rest_asked_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int rest_asked() {
    std::lock_guard lock(mutex_);
    return rest_asked_;
  }

 private:
  std::vector<types::morvelkast::MorvelkastLink> all_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int rest_asked_ = 0;
  bool released_ = false;
};

// A caller that stops its read (an interrupted Python call) while the read's
// release lists the links ahead ends neither the result nor its downloads: the
// next read lists them again and goes on.
TEST_F(MorvelkastService, AReadStoppedWhileListingLinksGoesOnAtTheNextRead) {
  tuning_.max_chunks_in_memory = 1;  // chunk 6 is scheduled by the read that releases chunk 5
  tuning_.link_prefetch_window = 1;  // and listed (from chunk 6, three links a page) only then
  sea_->script_fault(R"({"server": "api", "path": "/result/chunks/6$", "delay": 1.0, "times": 2})");
  auto reader = open(std::string(kTenChunks));
  ASSERT_TRUE(reader);
  std::vector<std::int64_t> ids;
  auto keep = [&](const std::shared_ptr<arrow::RecordBatch>& batch) {
    auto column = std::static_pointer_cast<arrow::Int64Array>(batch->GetColumnByName("id"));
    for (std::int64_t i = 0; i < column->length(); ++i) ids.push_back(column->Value(i));
  };
  for (int chunk = 0; chunk < 5; ++chunk) {
    auto batch = reader->next_batch({});
    ASSERT_TRUE(batch && *batch) << chunk;
    keep(*batch);
  }

  std::stop_source stop;
  std::thread stopper([&] {
    EXPECT_TRUE(eventually([&] { return !chunk_requests("/result/chunks/6").empty(); }));
    stop.request_stop();
  });
  auto stopped = reader->next_batch(stop.get_token());
  stopper.join();
  if (stopped && *stopped) keep(*stopped);  // chunk 5, released before the listing

  auto rest = drain(*reader);
  ASSERT_FALSE(rest.error) << rest.error->to_string();
  ids.insert(ids.end(), rest.ids.begin(), rest.ids.end());
  EXPECT_EQ(ids, iota(100));
}

TEST_F(MorvelkastService, ChunksTheConsumerReleasedAreNeverListedOrFetchedAgain) {
  // For the links only. A reader built here and dropped would have its
  // requests in flight journaled late, after the clear below, as if the
  // provider under test had downloaded those chunks twice.
  ASSERT_TRUE(execute(std::string(kTenChunks), (*runtime_)->handle()));
  auto fetcher = std::make_shared<SlowFirstListingOfTheRest>(all_links());
  ASSERT_TRUE(background_done());
  sea_->clear_journal();
  auto downloader = std::make_shared<reader::morvelkast::chunk_downloader::ChunkDownloader>(http_, 0.1, lz4_);
  auto provider = reader::morvelkast::streaming_provider::StreamingMorvelkastProvider::new_(
      (*runtime_)->handle(), tuning_, fetcher, downloader, 10);
  // The provider task schedules chunks 0 and 1, then waits for the rest of the listing.
  ASSERT_TRUE(fetcher->wait_until_rest_asked());

  // The consumer takes what it can get while that listing is outstanding.
  std::vector<std::int64_t> ids;
  auto take = [&] {
    auto batch = provider->next_batch({});
    EXPECT_TRUE(batch) << batch.error().to_string();
    if (!batch || !*batch) return false;
    auto column = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("id"));
    for (std::int64_t i = 0; i < column->length(); ++i) ids.push_back(column->Value(i));
    return true;
  };
  while (provider->chunks()->contains(static_cast<std::int64_t>(ids.size()) / 10) && take()) {
  }
  fetcher->release();
  while (take()) {
  }
  EXPECT_EQ(ids, iota(100));

  ASSERT_TRUE(background_done());  // the provider task and every download have ended
  EXPECT_EQ(fetcher->rest_asked(), 1);
  EXPECT_EQ(provider->chunks()->size(), 0u);  // no released chunk came back
  auto per_chunk = downloads_per_chunk();
  EXPECT_EQ(per_chunk.size(), 10u);
  for (const auto& [chunk, count] : per_chunk) EXPECT_EQ(count, 1) << "chunk " << chunk;
}

TEST_F(MorvelkastService, DroppingTheReaderEndsTransfersAndPausesPromptly) {
  tuning_.retry_delay = 30s;
  tuning_.download_deadline = 0s;
  sea_->script_fault(R"({"faults": [{"server": "storage", "path": "/0$", "status": 503},
                                    {"server": "storage", "path": "/1$", "delay": 30}]})");
  auto capture = logging::testing::capture();
  auto reader = open(std::string(kTenChunks));
  ASSERT_TRUE(reader);
  auto seen = [&](std::string_view text) {
    for (const auto& message : capture.messages(Level::Warn))
      if (message.starts_with(text)) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return seen("Chunk 0 download failed (attempt 1/5)"); }));  // chunk 0 pauses, chunk 1 hangs in transfer

  auto start = std::chrono::steady_clock::now();
  reader.reset();
  // Cancellations the release caused are no failures: logged at debug.
  auto cancelled = [&](Level level = Level::Debug) {
    int n = 0;
    for (const auto& message : capture.messages(level))
      if (message == "Failed to download chunk 0: InvalidArgument: Download cancelled" ||
          message == "Failed to download chunk 1: InvalidArgument: Download cancelled")
        ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return cancelled() >= 2; }, 10s));
  EXPECT_EQ(cancelled(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(cancelled(Level::Error), 0);
}

TEST_F(MorvelkastService, RowsBeyondALinksCountEndTheResultAndAreNotDownloadedAgain) {
  auto reader = open(std::string(kTenChunks), std::nullopt, [](auto& links) { links.at(1).row_count = 4; });
  ASSERT_TRUE(reader);
  auto drained = drain(*reader);
  EXPECT_EQ(drained.ids, iota(10));
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->code, ErrorCode::DataLoss);
  EXPECT_EQ(drained.error->message_text, "Chunk 1 holds 10 rows, more than the 4 rows its link announces");
  ASSERT_TRUE(background_done());
  EXPECT_EQ(downloads_per_chunk()[1], 1);
}

TEST_F(MorvelkastService, LinkHeadersWithLineBreaksOrNulAreRefused) {
  for (std::string value : {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(value);
    auto reader = open(std::string(kTenChunks), std::nullopt,
                       [&](auto& links) { links.at(0).http_headers["x-extra"] = value; });
    ASSERT_TRUE(reader);
    auto batch = reader->next_batch({});
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().code, ErrorCode::Internal);
    EXPECT_THAT(batch.error().message_text, ::testing::StartsWith("Failed to build download request: "));
    for (const auto& entry : storage_gets()) EXPECT_NE(chunk_of(entry), 0);
  }
}

TEST_F(MorvelkastService, RuntimeShutdownEndsBackgroundWorkPromptly) {
  auto own = util::runtime::Runtime::create({.thread_name = "links-own", .worker_threads = 2});
  ASSERT_TRUE(own);
  tuning_.retry_delay = 30s;
  tuning_.download_deadline = 0s;
  sea_->script_fault(R"({"server": "storage", "path": "/0$", "status": 503})");
  auto capture = logging::testing::capture();
  auto reader = open(std::string(kTenChunks), (*own)->handle());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(eventually([&] { return !capture.messages(Level::Warn).empty(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*own)->shutdown_timeout(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto batch = reader->next_batch({});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message_text, "Download cancelled");
}

}  // namespace

namespace {

using util::runtime::fault_points::Point;

// Every link in the first answer: no listing task runs beside the downloads.
const std::string kTenChunksListedAtOnce = std::string(kTenChunks) + " /* sea: links_per_page=100 */";
// Arms a point of the allocation-failure seam until disarmed or destroyed.
class Armed {
 public:
  void arm(Point point, int count = 1, int after = 0) { util::runtime::fault_points::arm(point, count, after); }
  ~Armed() { util::runtime::fault_points::disarm_all(); }
};

struct RefusedMemory {
  const char* where;
  Point point;
  bool after_first_batch;  // armed once the first batch (chunk 0) was read, else before the reader is built
  std::size_t rows;        // delivered before the error
  const char* message;
};

}  // namespace

// Memory refused for the spawn of a download or at the start of a task (the
// reader's first, or a download's) ends the read with ResourceExhausted: no
// chunk waits for a task that never started, every row before it comes once,
// and the next result reads to its end.
TEST_F(MorvelkastService, MemoryRefusedToATaskOrItsSpawnEndsTheReadWithResourceExhausted) {
  const RefusedMemory cases[] = {
      {"spawn in the first pass", Point::DownloadSpawn, false, 0, "out of memory while scheduling downloads"},
      {"spawn in a read's pass", Point::DownloadSpawn, true, 20, "out of memory while scheduling downloads"},
      {"start of the first task", Point::TaskStart, false, 0,
       "out of memory while starting the result's downloads"},
      {"start of a download", Point::TaskStart, true, 20, "out of memory while downloading chunk 2"},
  };
  tuning_.max_chunks_in_memory = 1;  // a read's release spawns the next chunk's download
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.where);
    Armed armed;
    auto reader = open(kTenChunksListedAtOnce, std::nullopt, [&](auto&) {
      ASSERT_TRUE(background_done());  // no other task is started meanwhile
      if (!refused.after_first_batch) armed.arm(refused.point);
    });
    ASSERT_TRUE(reader);
    Drained drained;
    if (refused.after_first_batch) {
      drained = drain(*reader, 0ms, nullptr, 1);  // chunk 0; its release spawned chunk 1's download
      ASSERT_FALSE(drained.error) << drained.error->to_string();
      // That download has started: the next task to start is chunk 2's.
      ASSERT_TRUE(eventually([&] { return downloads_per_chunk().contains(1); }));
      armed.arm(refused.point);
    }
    auto rest = drain(*reader);
    drained.ids.insert(drained.ids.end(), rest.ids.begin(), rest.ids.end());
    EXPECT_EQ(drained.ids, iota(static_cast<std::int64_t>(refused.rows)));
    ASSERT_TRUE(rest.error);
    EXPECT_EQ(rest.error->code, ErrorCode::ResourceExhausted) << rest.error->to_string();
    EXPECT_EQ(rest.error->message_text, refused.message);
    auto again = drain(*reader, 0ms, nullptr, 1);  // the result stays ended
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code, ErrorCode::ResourceExhausted);
  }
  auto later = open(kTenChunksListedAtOnce);
  ASSERT_TRUE(later);
  auto drained = drain(*later);
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  EXPECT_EQ(drained.ids, iota(100));
}

TEST_F(MorvelkastService, MemoryRefusedToTheReaderFailsItsBuildWithResourceExhausted) {
  auto executed = execute(kTenChunksListedAtOnce, (*runtime_)->handle());
  ASSERT_TRUE(executed);
  Armed armed;
  armed.arm(Point::ReaderBuild);
  auto reader = reader::morvelkast::create_external_link_reader(
      (*runtime_)->handle(), tuning_, transport_, http_, statement_id_, *executed->result->links,
      executed->manifest ? executed->manifest->total_chunk_count : std::nullopt, lz4_);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code, ErrorCode::ResourceExhausted);
  EXPECT_EQ(reader.error().message_text, "out of memory while building the result's reader");
  auto built = reader::morvelkast::create_external_link_reader(
      (*runtime_)->handle(), tuning_, transport_, http_, statement_id_, *executed->result->links,
      executed->manifest ? executed->manifest->total_chunk_count : std::nullopt, lz4_);
  ASSERT_TRUE(built) << built.error().to_string();
  auto drained = drain(**built);
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  EXPECT_EQ(drained.ids, iota(100));
}

// Memory refused to a chunk's LZ4 decoder ends the read with ResourceExhausted
// naming that chunk, which is not downloaded again; a single download of a
// later chunk meets it alike.
TEST_F(MorvelkastService, MemoryRefusedToTheDecoderIsResourceExhaustedNamingTheChunk) {
  // The context is made; LZ4's block buffers are refused.
  const std::string refused =
      "Decoding the chunk ran out of memory: Out of memory: LZ4 decompression failed: ERROR_allocation_failed";
  tuning_.max_chunks_in_memory = 1;  // chunk 0 is the first and only download
  {
    Armed armed;
    armed.arm(Point::DecoderMemory, 1, 1);
    auto reader = open(kTenChunksListedAtOnce);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(lz4_);
    auto drained = drain(*reader);
    EXPECT_TRUE(drained.ids.empty());
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->code, ErrorCode::ResourceExhausted) << drained.error->to_string();
    EXPECT_EQ(drained.error->message_text, "could not read chunk 0: " + refused);
    auto again = drain(*reader);
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->message_text, drained.error->message_text);
  }
  ASSERT_TRUE(background_done());
  EXPECT_EQ(downloads_per_chunk()[0], 1);

  auto link = all_links().at(3);
  reader::morvelkast::chunk_downloader::ChunkDownloader downloader(http_, 0.1, lz4_);
  Armed armed;
  armed.arm(Point::DecoderMemory, 1, 1);
  auto attempt = downloader.download(link, std::nullopt, {});
  ASSERT_FALSE(attempt.batches);
  EXPECT_TRUE(attempt.settled);
  EXPECT_EQ(attempt.batches.error().code, ErrorCode::ResourceExhausted);
  EXPECT_EQ(attempt.batches.error().message_text, "could not read chunk 3: " + refused);
}

// A chunk's download for which no thread can be started ends the read with the
// thread's ResourceExhausted error, not as if the read had been cancelled.
TEST_F(MorvelkastService, ADownloadThatGetsNoThreadEndsTheReadWithResourceExhausted) {
  auto own = util::runtime::Runtime::create(
      {.thread_name = "links-thread", .worker_threads = 1, .thread_keep_alive = 20ms});
  ASSERT_TRUE(own);
  auto handle = (*own)->handle();
  // The only worker waits until the test ends: each task of the result runs on
  // a thread of its own, which ends soon after.
  auto occupied = handle.spawn([](std::stop_token stop) { util::runtime::sleep_for(kReadBound * 4, stop); });
  tuning_.max_chunks_in_memory = 1;
  auto reader = open(kTenChunksListedAtOnce, handle);
  ASSERT_TRUE(reader);
  auto drained = drain(*reader, 0ms, nullptr, 1);  // chunk 0; its release spawned chunk 1's download
  ASSERT_FALSE(drained.error) << drained.error->to_string();
  // Once that download is done and its thread gone, the busy worker is the only thread.
  ASSERT_TRUE(eventually([&] { return test_support::count_threads_named("links-thread") == 1; }));
  {
    Armed armed;
    armed.arm(Point::ThreadStart, 1000);
    auto rest = drain(*reader);
    drained.ids.insert(drained.ids.end(), rest.ids.begin(), rest.ids.end());
    EXPECT_EQ(drained.ids, iota(20));  // chunk 1 was there; chunk 2's download got no thread
    ASSERT_TRUE(rest.error);
    EXPECT_EQ(rest.error->code, ErrorCode::ResourceExhausted) << rest.error->to_string();
    EXPECT_EQ(rest.error->message_text, "failed to start thread \"links-thread\": Resource temporarily unavailable");
  }
  occupied.request_stop();
  reader.reset();
  EXPECT_TRUE((*own)->shutdown_timeout(10s));
}
