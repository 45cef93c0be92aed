// The external-link pipeline's parts without a service: link listing
// anomalies, batched refresh validation, trimming, merging, expiry, metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <chrono>
#include <future>
#include <memory>
#include <map>
#include <mutex>

#include "client/transport/transport.hpp"
#include "logging/testing.hpp"
#include "reader/morvelkast/chunk_downloader.hpp"
#include "reader/result_reader.hpp"
#include "reader/morvelkast/link_fetcher.hpp"
#include "reader/morvelkast/streaming_provider.hpp"
#include "reader/row_count_check.hpp"
#include "support/refused_memory.hpp"
#include "support/captured_events.hpp"
#include "support/transport_stub.hpp"
#include "types/morvelkast/chunk_table.hpp"
#include "runtime/runtime.hpp"

namespace {

using test_support::field_of;
using namespace std::chrono_literals;
using client::transport::ChunkLinkFetchResult;
using kernel_error::Error;
using kernel_error::ErrorCode;
using logging::Level;
using reader::morvelkast::chunk_downloader::ChunkDownloader;
using reader::morvelkast::link_fetcher::ChunkLinkFetcher;
using reader::morvelkast::link_fetcher::SeaChunkLinkFetcher;
using reader::morvelkast::streaming_provider::RecordBatches;
using types::morvelkast::ChunkEntry;
using types::morvelkast::ChunkState;
using types::morvelkast::ChunkTable;
using types::morvelkast::MorvelkastLink;
using ::testing::ElementsAre;

// Builds a link for chunk `index` covering ten rows from index * 10 (chunk 3 covers rows 30 to 39)
// and expiring `ttl` from now; the one-hour default keeps it fresh, while a short ttl such as 10s
// puts it inside the expiry margin.
MorvelkastLink link(std::int64_t index, std::optional<std::int64_t> next = std::nullopt,
                    std::chrono::system_clock::duration ttl = 1h) {
  MorvelkastLink l;
  l.url = "https://storage.example/c" + std::to_string(index) + "?sig=secret";
  l.expiration.utc = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() + ttl);
  l.chunk_index = index;
  l.row_offset = index * 10;
  l.row_count = 10;
  // With no `next`, the link names no continuation, which the fetcher cases below treat as the
  // server leaving `next_chunk_index` unset.
  l.next_chunk_index = next;
  return l;
}

// Inclusive range [first, last], each link pointing at the following index, so links(0, 2) gives
// chunks 0, 1 and 2 with the last one naming 3 as next.
std::vector<MorvelkastLink> links(std::int64_t first, std::int64_t last) {
  std::vector<MorvelkastLink> out;
  for (std::int64_t i = first; i <= last; ++i) out.push_back(link(i, i + 1));
  return out;
}

// Answers link pages by the chunk index asked for; everything else fails.
class PagedTransport final : public test_support::TransportStub {
 public:
  void fmt(std::string& out) const override { out += "PagedTransport"; }
  // Records each requested index before the lookup, so tests can check which pages were asked for;
  // an empty `requests` shows the fetcher worked from its initial links alone. An index with no
  // page fails with a network error.
  Result<ChunkLinkFetchResult> get_result_chunks(std::string_view, std::int64_t index, std::int64_t,
                                                 std::stop_token) override {
    // Calls may come from runtime worker threads, so the push and the lookup happen under the
    // mutex.
    std::lock_guard lock(mutex_);
    requests.push_back(index);
    auto it = pages.find(index);
    if (it == pages.end()) return Err(Error::network_error().message("no page"));
    return it->second;
  }

  // Keyed by the starting chunk index the fetcher asks for; tests fill an entry before the call
  // that should fetch it.
  std::map<std::int64_t, ChunkLinkFetchResult> pages;
  std::vector<std::int64_t> requests;

 private:
  std::mutex mutex_;
};

// One runtime is shared by the whole suite, while each test gets a fresh PagedTransport and so
// starts with empty `pages` and `requests`.
class MorvelkastParts : public ::testing::Test {
 protected:
  // Two worker threads serve the fetchers' background work; the runtime is held through a
  // heap-allocated shared_ptr that lives from here until TearDownTestSuite.
  static void SetUpTestSuite() {
    auto runtime = util::runtime::Runtime::create({.thread_name = "links-unit", .worker_threads = 2});
    ASSERT_TRUE(runtime);
    // The created result is dereferenced and its shared_ptr copied into the static slot.
    runtime_ = new std::shared_ptr<util::runtime::Runtime>(*runtime);
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  // Every fetcher uses statement id "stmt-1" and the fixture's transport; `window` is passed
  // straight to new_, and the tests pass 0 where they want no prefetch beyond chunk 0.
  std::shared_ptr<SeaChunkLinkFetcher> fetcher(std::vector<MorvelkastLink> initial, std::optional<std::int64_t> total,
                                               std::size_t window = 10) {
    // A stopped prefetch keeps the requests to the ones the test makes.
    std::stop_source no_prefetch;
    // The stop is requested before construction, so the token handed to the fetcher is already
    // stopped when it starts.
    no_prefetch.request_stop();
    return SeaChunkLinkFetcher::new_("stmt-1", transport_, std::move(initial), total, window, (*runtime_)->handle(),
                                     no_prefetch.get_token());
  }

  // Set only between SetUpTestSuite and TearDownTestSuite; the fetcher helper dereferences it, so
  // it must not be used outside the fixture's tests.
  static std::shared_ptr<util::runtime::Runtime>* runtime_;
  std::shared_ptr<PagedTransport> transport_ = std::make_shared<PagedTransport>();
};

std::shared_ptr<util::runtime::Runtime>* MorvelkastParts::runtime_ = nullptr;
// ---------------------------------------------------------------- link fetcher

TEST_F(MorvelkastParts, InitialLinksSetTheContinuationAndWarnOnce) {
  // Each case fixes the expected frontier (the next index the fetcher would ask the server for),
  // whether listing counts as complete, and how the single warning must begin.
  struct Case {
    std::string name;
    std::vector<MorvelkastLink> initial;
    std::optional<std::int64_t> total;
    std::int64_t frontier;
    bool complete;
    std::string warning_start;  // "" for none
  };
  // Links 0 to 7 whose last one names 5 as next, behind itself; the expected frontier is 8, one
  // past the last index, and the warning reports clamped_to 8.
  auto clamped = links(0, 7);
  clamped.back().next_chunk_index = 5;
  // The last link names no next and no total is given, so the case expects listing complete at
  // frontier 3.
  auto silent = links(0, 2);
  silent.back().next_chunk_index.reset();
  // No next on the last link but a total of 10 is known, so the case expects frontier 4 and
  // listing still open.
  auto fallback = links(0, 3);
  fallback.back().next_chunk_index.reset();
  std::vector<Case> cases = {
      {"non-monotonic", clamped, std::nullopt, 8, false, "Server emitted non-monotonic `next_chunk_index` (initial response)"},
      {"silent end", silent, std::nullopt, 3, true, "Server emitted neither `next_chunk_index` nor `total_chunk_count` (initial response)"},
      {"total fallback", fallback, 10, 4, false, "Server did not populate `external_links[].next_chunk_index` (initial response)"},
      {"complete by total", silent, 3, 3, true, ""},
  };
  // The last case reuses `silent` with a total of 3, which matches the links held and expects
  // completion with no warning at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = logging::testing::capture();
    auto f = fetcher(c.initial, c.total, 0);  // window 0: no prefetch beyond chunk 0
    EXPECT_EQ(f->next_server_fetch_index(), c.frontier);
    EXPECT_EQ(f->all_links_fetched(), c.complete);
    // The next row offset is the last link's offset plus its ten rows: 70 + 10 = 80 for the
    // clamped case, 20 + 10 = 30 for the silent one.
    EXPECT_EQ(f->next_row_offset(), c.initial.back().row_offset + 10);
    std::vector<logging::testing::CapturedEvent> warnings;
    for (auto& event : capture.events())
      if (event.level == Level::Warn) warnings.push_back(event);
    if (c.warning_start.empty()) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // Exactly one warning per case checks that each anomaly is reported once, not once per link.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0].message, ::testing::StartsWith(c.warning_start));
    EXPECT_EQ(field_of(warnings[0], "statement_id"), "stmt-1");
    if (c.name == "non-monotonic") {
      EXPECT_EQ(field_of(warnings[0], "server_next_chunk_index"), "5");
      EXPECT_EQ(field_of(warnings[0], "clamped_to"), "8");
      EXPECT_EQ(field_of(warnings[0], "last_chunk_index"), "7");
    }
  }
  // Checked after every case: no page was requested, so all four results came from the initial
  // links.
  EXPECT_TRUE(transport_->requests.empty());
}

TEST_F(MorvelkastParts, FetchLinksFromCacheHolesAndMisses) {
  auto f = fetcher(links(0, 2), std::nullopt, 0);
  // Chunk 1 is held from the initial links; the result holds chunks 1 and 2, and next 3 comes from
  // chunk 2's `next_chunk_index`.
  auto hit = f->fetch_links(1, 0, {});
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->links.size(), 2u);
  EXPECT_EQ(hit->links[0].chunk_index, 1);
  EXPECT_EQ(hit->next_chunk_index, 3);
  EXPECT_TRUE(hit->has_more);

  // An empty page that claims more: the frontier moves past the hole, once warned.
  transport_->pages[3] = ChunkLinkFetchResult{{}, std::nullopt, std::nullopt, true};
  // Capture starts just before the empty-page fetch so only its warning is collected.
  auto capture = logging::testing::capture();
  auto empty = f->fetch_links(3, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->links.empty());
  EXPECT_TRUE(empty->has_more);
  // The frontier moves from 3 to 4 although the page held no links, so a caller looping on
  // has_more cannot ask for 3 forever.
  EXPECT_EQ(f->next_server_fetch_index(), 4);
  EXPECT_THAT(capture.messages(Level::Warn),
              ElementsAre("Server returned an empty batch with has_more=true (sync fallback); forcing forward "
                          "progress to avoid an infinite loop. Likely a server bug."));

  // Below the frontier and not cached: nothing, but the listing goes on from there.
  auto hole = f->fetch_links(3, 0, {});
  // Asking for 3 again hits neither the cache nor the server, because 3 is now below frontier 4;
  // the result is empty, has_more stays set and next points back at 3.
  ASSERT_TRUE(hole);
  EXPECT_TRUE(hole->links.empty());
  EXPECT_TRUE(hole->has_more);
  EXPECT_EQ(hole->next_chunk_index, 3);

  // A last page ends the listing.
  auto last = link(4);
  // Page 4 carries one link and has_more false, which the fetcher takes as the end of the listing.
  transport_->pages[4] = ChunkLinkFetchResult{{last}, std::nullopt, std::nullopt, false};
  auto end = f->fetch_links(4, 0, {});
  ASSERT_TRUE(end);
  ASSERT_EQ(end->links.size(), 1u);
  EXPECT_FALSE(end->has_more);
  EXPECT_TRUE(f->all_links_fetched());
  // links_count 4 counts chunks 0 to 2 from the initial response plus chunk 4.
  EXPECT_THAT(f->debug_string(), ::testing::StartsWith("SeaChunkLinkFetcher { statement_id: \"stmt-1\", links_count: 4,"));

  // No page 7 exists yet, so the refetch fails with the transport's network error.
  auto missing = f->refetch_link(7, 0, {});
  ASSERT_FALSE(missing);
  // Page 7 carries only link 8, so the refetch fails with InvalidArgument because chunk 7 is
  // absent from the answer.
  transport_->pages[7] = ChunkLinkFetchResult{{link(8)}, std::nullopt, std::nullopt, false};
  missing = f->refetch_link(7, 0, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(missing.error().message_text, "Link not found for chunk_index 7");
}

// A refreshed link stored while memory runs out is the old link or the new
// one, never the new URL without its headers (the storage then refuses it).
TEST_F(MorvelkastParts, ARefreshedLinkGoesInWholeOrNotAtAll) {
  // Replaces url and headers together, so each link's url and key always form a matching pair.
  auto with_key = [](MorvelkastLink l, std::string url, std::string key) {
    l.url = std::move(url);
    l.http_headers = {{"x-storage-key", std::move(key)}};
    return l;
  };
  std::vector<MorvelkastLink> initial;
  for (std::int64_t i = 0; i < 4; ++i)
    initial.push_back(with_key(link(i), "https://storage.example/c" + std::to_string(i), "old-key-" + std::to_string(i)));
  // The fresh url and key are longer than the old ones, so storing them needs new allocations that
  // the loop can refuse.
  auto fresh = with_key(link(2), "https://storage.example/c2?refreshed-signature-that-is-long", "new-key-of-chunk-two");
  transport_->pages[2] = ChunkLinkFetchResult{{fresh}, std::nullopt, std::nullopt, false};
  bool refreshed = false;
  // Pass n lets n allocations succeed before refusing the next one, moving the failure point
  // through the refetch until one pass completes; 1000 bounds the search.
  for (int allowed = 0; !refreshed && allowed < 1000; ++allowed) {
    // A fetcher is built per pass so a store left by an earlier pass cannot carry over.
    auto f = fetcher(initial, 4);
    {
      // The refusal is confined to this inner scope, so the read below runs with normal
      // allocation.
      test_support::RefusedMemory refused(false);
      test_support::RefusedMemory::arm_after(allowed);
      // A refused allocation may end the call with bad_alloc or with an error result; either way
      // the check below only inspects what was stored.
      try {
        refreshed = f->refetch_link(2, 0, {}).has_value();
      } catch (const std::bad_alloc&) {
      }
    }
    auto stored = f->fetch_links(2, 0, {});
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->links.empty());
    const MorvelkastLink& got = stored->links.front();
    SCOPED_TRACE(allowed);
    // A fresh url paired with the old key, or the reverse, is the half-stored state this test
    // rules out.
    if (got.url == fresh.url) EXPECT_EQ(got.http_headers, fresh.http_headers);
    else EXPECT_EQ(got.http_headers, initial[2].http_headers);
  }
  // At least one pass must get through, showing the search reached a budget large enough for the
  // whole refresh.
  EXPECT_TRUE(refreshed);
}

// ---------------------------------------------------------------- batched refresh

// Hands out one page for every refresh.
class PageFetcher final : public ChunkLinkFetcher {
 public:
  // The same page is returned for every batched refresh, whatever chunk or offset is asked for.
  explicit PageFetcher(std::vector<MorvelkastLink> page) : page_(std::move(page)) {}
  std::string debug_string() const override { return "PageFetcher"; }
  // Single-page and single-link lookups fail, so refresh_links_batch must get its links from
  // refetch_links_from alone.
  Result<ChunkLinkFetchResult> fetch_links(std::int64_t, std::int64_t, std::stop_token) override {
    return Err(Error::internal());
  }
  Result<MorvelkastLink> refetch_link(std::int64_t, std::int64_t, std::stop_token) override {
    return Err(Error::internal());
  }
  Result<std::vector<MorvelkastLink>> refetch_links_from(std::int64_t, std::int64_t, std::stop_token) override {
    // `calls` counts batched requests, which lets a test show that a skipped refresh issued none.
    ++calls;
    return page_;
  }
  std::string_view statement_id() const override { return "stmt-1"; }
  int calls = 0;

 private:
  std::vector<MorvelkastLink> page_;
};

TEST_F(MorvelkastParts, RefreshPagesAreValidatedBeforeAnythingIsStored) {
  auto indices = [](std::vector<std::int64_t> v) {
    std::vector<MorvelkastLink> out;
    for (auto i : v) out.push_back(link(i));
    return out;
  };
  // Consecutive indices from `first`; run(3, 10'000) spans chunks 3 to 10002.
  auto run = [](std::int64_t first, std::int64_t count) {
    std::vector<MorvelkastLink> out;
    for (std::int64_t i = first; i < first + count; ++i) out.push_back(link(i));
    return out;
  };
  struct Case {
    std::string name;
    std::vector<MorvelkastLink> page;
    std::string error;  // "" for success
  };
  // 10001 links exceed the cap while exactly 10000 pass; holes are gaps between the requested
  // chunk and the highest returned one, and the list of missing chunks is cut after ten entries.
  std::vector<Case> cases = {
      {"too large", run(3, 10'001),
       "Refresh response is implausibly large: 10001 links exceeds cap of 10000 (likely a server bug or "
       "misconfigured page size)"},
      {"largest allowed", run(3, 10'000), ""},
      {"requested missing", indices({4, 5}),
       "Refresh response did not include chunk 3 (server returned 2 links: [4, 5]). Cannot proceed without a "
       "fresh link for the requested chunk."},
      {"holes", indices({3, 4, 6, 9}),
       "Refresh response has interior holes in range [3, 9]: missing chunks [5, 7, 8]. Refusing to accept a "
       "partial window — held-back chunks would loop refresh forever."},
      {"many holes", indices({3, 20}),
       "Refresh response has interior holes in range [3, 20]: missing chunks [4, 5, 6, 7, 8, 9, 10, 11, 12, 13] "
       "(truncated). Refusing to accept a partial window — held-back chunks would loop refresh forever."},
      {"lower links ignored by the check", indices({1, 3, 4}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTable chunks;
    // Ten seconds left is inside the 30-second expiry margin, so chunk 3 counts as expired and a
    // refresh goes ahead.
    chunks.insert_pending(link(3, std::nullopt, 10s));  // expiring
    PageFetcher fetcher(c.page);
    reader::morvelkast::streaming_provider::RefreshGate gate;
    auto id = std::make_shared<const std::string>("stmt-1");
    auto status = reader::morvelkast::streaming_provider::refresh_links_batch(3, id, fetcher, chunks, gate, {});
    // The gate must be released after success and after failure alike, or later refreshes would
    // wait on it.
    EXPECT_FALSE(gate.in_progress);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().to_string();
      // On success the table holds every page link, including chunk 1 below the requested one, so
      // {1, 3, 4} leaves three entries.
      EXPECT_EQ(chunks.size(), c.page.size());
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, ErrorCode::InvalidArgument);
    EXPECT_FALSE(status.error().retryable);
    EXPECT_EQ(status.error().message_text, c.error);
    // On failure only the old expired chunk 3 remains, showing the page was checked before
    // anything was stored.
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks.link(3)->url, link(3).url);
    EXPECT_TRUE(types::morvelkast::is_link_expired(*chunks.link(3)));
  }
}

TEST_F(MorvelkastParts, RefreshReplacesLinksKeepsStatesAndSkipsDeliveredChunks) {
  ChunkTable chunks;
  chunks.insert_pending(link(3, std::nullopt, 10s));
  chunks.insert_pending(link(4, std::nullopt, 10s));
  // Chunk 4 is marked Ready with batches so the test can show a refresh swaps its link but keeps
  // its state and data.
  chunks.update(4, [](ChunkEntry& e) {
    e.state = ChunkState{ChunkState::Ready{}};
    e.batches = RecordBatches{};
  });
  auto fresh = [](std::int64_t i) {
    auto l = link(i);
    l.url += "&fresh";
    return l;
  };
  // The page covers 3, 4 and 5; chunk 5 was not in the table and is expected to arrive as Pending.
  PageFetcher fetcher({fresh(3), fresh(4), fresh(5)});
  reader::morvelkast::streaming_provider::RefreshGate gate;
  auto id = std::make_shared<const std::string>("stmt-1");
  ASSERT_TRUE(reader::morvelkast::streaming_provider::refresh_links_batch(3, id, fetcher, chunks, gate, {}));
  EXPECT_EQ(chunks.link(3)->url, fresh(3).url);
  EXPECT_EQ(chunks.link(4)->url, fresh(4).url);
  chunks.inspect(4, [](const ChunkEntry& e) {
    EXPECT_TRUE(e.state.is<ChunkState::Ready>());
    EXPECT_TRUE(e.batches.has_value());
  });
  chunks.inspect(5, [](const ChunkEntry& e) { EXPECT_TRUE(e.state.is<ChunkState::Pending>()); });

  // Chunk 4 now has a fresh link: a second refresh for it issues no request.
  auto capture = logging::testing::capture();
  // Chunk 4's link is now fresh, so the claim is dropped without a request and `calls` stays at 1.
  ASSERT_TRUE(reader::morvelkast::streaming_provider::refresh_links_batch(4, id, fetcher, chunks, gate, {}));
  EXPECT_EQ(fetcher.calls, 1);
  EXPECT_THAT(capture.messages(Level::Debug),
              ::testing::Contains("Batched refresh for chunk 4 skipped after claim — link became fresh between "
                                  "expired-check and claim"));

  // A claim held elsewhere and a cancellation: the waiter gives up.
  gate.in_progress = true;
  std::stop_source stop;
  stop.request_stop();
  // A set `in_progress` stands for a refresh held elsewhere; with the stop already requested the
  // wait ends with an error instead of blocking.
  auto cancelled = reader::morvelkast::streaming_provider::refresh_links_batch(9, id, fetcher, chunks, gate,
                                                                               stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message_text, "Refresh wait cancelled");
}

TEST(MorvelkastChunkTable, RemovedChunksNeverComeBack) {
  ChunkTable chunks;
  for (std::int64_t i : {2, 3, 4}) ASSERT_TRUE(chunks.insert_pending(link(i)));
  // Removing 3 raises the floor: later inserts at or below 3 are refused while 2 stays in the
  // table.
  ASSERT_TRUE(chunks.remove(3));
  // A late listing or refresh adds nothing at or below the removed chunk (2 is still there).
  EXPECT_FALSE(chunks.insert_pending(link(3)));
  EXPECT_FALSE(chunks.insert_pending(link(1)));
  // store_link for the removed chunk adds nothing, unlike store_link for 6 above the floor.
  chunks.store_link(link(3));
  EXPECT_FALSE(chunks.contains(3));
  EXPECT_TRUE(chunks.contains(2));
  EXPECT_TRUE(chunks.insert_pending(link(5)));
  chunks.store_link(link(6));
  EXPECT_TRUE(chunks.contains(6));
  // Chunks 2, 4, 5 and 6 remain, so the size is 4.
  EXPECT_EQ(chunks.size(), 4u);
}

// ---------------------------------------------------------------- trimming, merging, expiry, metrics

std::shared_ptr<arrow::RecordBatch> rows(std::int64_t first, std::int64_t count) {
  // One int64 column "id" with values first to first + count - 1.
  arrow::Int64Builder builder;
  for (std::int64_t v = first; v < first + count; ++v) EXPECT_TRUE(builder.Append(v).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::int64())}), count,
                                  {builder.Finish().ValueOrDie()});
}

std::vector<std::int64_t> sizes(const RecordBatches& batches) {
  std::vector<std::int64_t> out;
  for (const auto& b : batches) out.push_back(b->num_rows());
  return out;
}

TEST(MorvelkastRowCheck, AChunkHoldsExactlyTheRowsAnnouncedForIt) {
  struct Case {
    std::optional<std::int64_t> link, manifest;
    std::string error;  // empty: none
  };
  // The chunk holds 100 + 100 + 50 = 250 rows; -1 or no count skips a check, while 0 is checked
  // and fails; each message names the source by its label.
  for (const Case& c : {Case{250, std::nullopt, ""}, Case{250, 250, ""}, Case{-1, std::nullopt, ""},
                        Case{std::nullopt, 250, ""},
                        Case{400, 250, "Chunk 7 holds 250 rows, fewer than the 400 rows its link announces"},
                        Case{150, 250, "Chunk 7 holds 250 rows, more than the 150 rows its link announces"},
                        Case{0, std::nullopt, "Chunk 7 holds 250 rows, more than the 0 rows its link announces"},
                        Case{250, 251, "Chunk 7 holds 250 rows, fewer than the 251 rows its manifest entry announces"}}) {
    SCOPED_TRACE(c.error);
    // Chunk 7 only appears in the message; each pair gives an announced count and the label used
    // for it.
    auto checked = reader::check_chunk_rows({rows(0, 100), rows(100, 100), rows(200, 50)}, 7,
                                            {{c.link, "its link"}, {c.manifest, "its manifest entry"}});
    // An empty string stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? "" : checked.error().message_text, c.error);
    if (!checked) { EXPECT_EQ(checked.error().code, kernel_error::ErrorCode::DataLoss); }
  }
}

TEST(MorvelkastMerge, ConcatenatesUpToTheTarget) {
  struct Case {
    std::uint64_t target;
    std::vector<std::int64_t> expected;
  };
  // Target 150: 100 alone is short, 100 + 100 = 200 reaches it and is emitted, leaving 50. Target
  // 1000 takes all 250 in one batch; target 1 leaves every batch on its own.
  for (const Case& c : {Case{150, {200, 50}}, Case{1000, {250}}, Case{1, {100, 100, 50}}}) {
    SCOPED_TRACE(c.target);
    auto out = reader::morvelkast::streaming_provider::merge_batches_to_target(
        {rows(0, 100), rows(100, 100), rows(200, 50)}, c.target);
    ASSERT_TRUE(out);
    EXPECT_EQ(sizes(*out), c.expected);
  }
  auto one = rows(0, 5);
  auto single = reader::morvelkast::streaming_provider::merge_batches_to_target({one}, 1000);
  ASSERT_TRUE(single);
  // Pointer equality shows a lone batch is passed through rather than rebuilt.
  EXPECT_EQ(single->front(), one);  // not copied

  // A zero-row batch with a different schema; merging it with int64 rows must fail instead of
  // producing a mixed batch.
  auto other = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::utf8())}), 0,
                                        {arrow::MakeArrayOfNull(arrow::utf8(), 0).ValueOrDie()});
  auto mixed = reader::morvelkast::streaming_provider::merge_batches_to_target({rows(0, 5), other}, 1000);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().code, ErrorCode::InvalidArgument);
  EXPECT_THAT(mixed.error().message_text, ::testing::StartsWith("Failed to merge batches: "));
}

TEST(MorvelkastExpiry, ThirtySecondMargin) {
  auto now = std::chrono::system_clock::now();
  auto at = [&](std::chrono::seconds ahead) {
    MorvelkastLink l;
    l.expiration.utc = std::chrono::time_point_cast<std::chrono::microseconds>(now + ahead);
    return l;
  };
  // The margin is inclusive: 20s and exactly 30s ahead count as expired, 31s does not.
  EXPECT_TRUE(types::morvelkast::is_link_expired(at(20s), now));
  EXPECT_TRUE(types::morvelkast::is_link_expired(at(30s), now));
  EXPECT_FALSE(types::morvelkast::is_link_expired(at(31s), now));
}

TEST(MorvelkastMetrics, TotalOnlyWithinThe32BitRange) {
  using reader::morvelkast::streaming_provider::MorvelkastMetrics;
  EXPECT_EQ(MorvelkastMetrics(std::int64_t{10}).total_chunks_present, 10);
  // 2^31 is one past the largest 32-bit signed value, so the total is dropped rather than
  // narrowed.
  EXPECT_FALSE(MorvelkastMetrics(std::int64_t{1} << 31).total_chunks_present);
  EXPECT_FALSE(MorvelkastMetrics(std::nullopt).total_chunks_present);
  // With no known total the initial chunk latency also stays at its -1 default.
  EXPECT_EQ(MorvelkastMetrics(std::nullopt).initial_chunk_latency_ms, -1);
  // The deadline is printed in seconds with one decimal, so 20s reads as 20.0s.
  EXPECT_EQ(reader::morvelkast::streaming_provider::download_deadline_error(4, 20s).message_text,
            "Morvelkast chunk 4 download exceeded the 20.0s end-to-end deadline");
}

}  // namespace

// Decode turns go to the lowest chunks first: a claim made when a request goes
// out keeps a slot free for itself, a higher chunk waits for what is left, and
// a withdrawn or finished claim lets it go on.
TEST(MorvelkastDecodeTurns, LowerClaimsGoFirstAndKeepTheirSlot) {
  using reader::morvelkast::chunk_downloader::DecodeTurns;
  // Two decode slots shared by all turns; a Turn registers its chunk's claim when constructed.
  DecodeTurns turns(2);
  auto t3 = std::make_unique<DecodeTurns::Turn>(turns, 3);
  auto t5 = std::make_unique<DecodeTurns::Turn>(turns, 5);
  auto t9 = std::make_unique<DecodeTurns::Turn>(turns, 9);
  // Chunk 5 may take one slot because the other stays kept for the lower, still-waiting chunk 3.
  ASSERT_TRUE(t5->take({}));  // one slot stays kept for chunk 3

  // take blocks, so chunk 9 waits on another thread and the test can watch it time out.
  auto nine = std::async(std::launch::async, [&] { return t9->take({}); });
  EXPECT_EQ(nine.wait_for(50ms), std::future_status::timeout) << "chunk 9 took the slot kept for chunk 3";
  // Chunk 3 takes its kept slot, leaving both slots in use.
  ASSERT_TRUE(t3->take({}));
  EXPECT_EQ(nine.wait_for(50ms), std::future_status::timeout) << "chunk 9 went with no slot free";
  // Destroying chunk 5's turn frees its slot, so chunk 9's wait ends with true.
  t5.reset();  // a finished turn frees its slot
  EXPECT_TRUE(nine.get());

  // A claim withdrawn without its turn keeps nothing; a stopped wait gives up.
  auto t1 = std::make_unique<DecodeTurns::Turn>(turns, 1);
  DecodeTurns::Turn t4(turns, 4);
  std::stop_source stopped;
  stopped.request_stop();
  // A stopped token makes take give up and return false instead of waiting.
  EXPECT_FALSE(t4.take(stopped.get_token()));
  // Withdrawing chunk 1, which never took a turn, removes the lower claim ahead of 4; freeing
  // chunk 3's slot gives it room.
  t1.reset();
  t3.reset();
  EXPECT_TRUE(t4.take({}));
}
