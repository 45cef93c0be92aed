/*
 * Caches download links by chunk index for one statement and moves a fetch frontier
 * (next_server_fetch_index_) and a row offset forward as pages of links come back from the
 * transport. new_ seeds both from the first response, and fetch_links serves callers from the
 * cache or, past the frontier, with a fetch on the caller's thread. A background loop keeps the
 * frontier up to link_prefetch_window_ past the highest index a consumer asked for. The frontier,
 * row offset and consumer index only grow, through raise, and all_links_fetched_ ends both
 * fetching paths once set. Each kind of server anomaly is logged at most once per fetcher.
 */
#include "reader/morvelkast/link_fetcher.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "client/transport/transport.hpp"
#include "logging/log.hpp"
#include "reader/morvelkast/either_stop.hpp"
#include "util/text.hpp"

namespace reader::morvelkast::link_fetcher {

namespace {

using kernel_error::Error;
// Saturation bounds: sums and products of indexes and row offsets clamp here instead of wrapping.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Lowest frontier at which apply_continuation warns of a runaway prefetch; with a known chunk
// count, ten times that count is used when larger.
constexpr std::int64_t kRunawayCeiling = 10'000;

// Overflow saturates toward the side b pushes: sat_add(kMax, 1) gives kMax and sat_add(kMin, -1)
// gives kMin.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// An overflowing product is negative exactly when the operand signs differ, so that bound is
// returned; sat_mul(10, kMax) gives kMax.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}

// Index just after the link, kept at kMax rather than wrapping.
std::int64_t successor(const MorvelkastLink& link) { return sat_add(link.chunk_index, 1); }

// Stores the larger of the stored and the proposed value.
void raise(std::atomic<std::int64_t>& value, std::int64_t proposed) {
  // On failure compare_exchange_weak reloads current, so the loop retries against a concurrent
  // writer until the stored value is at least proposed; the value never goes down, even under a
  // race.
  std::int64_t current = value.load();
  while (current < proposed && !value.compare_exchange_weak(current, proposed)) {
  }
}

}  // namespace

// Only stores its arguments; new_ seeds links and state, and the object must be owned by a
// shared_ptr because prefetching calls shared_from_this.
SeaChunkLinkFetcher::SeaChunkLinkFetcher(std::string statement_id,
                                         std::shared_ptr<client::transport::Transport> transport,
                                         std::optional<std::int64_t> total_chunk_count,
                                         std::size_t link_prefetch_window, util::runtime::Handle runtime,
                                         std::stop_token cancel)
    : total_chunk_count_(total_chunk_count),
      runtime_(std::move(runtime)),
      statement_id_(std::move(statement_id)),
      transport_(std::move(transport)),
      cancel_(std::move(cancel)),
      link_prefetch_window_(link_prefetch_window) {}

// Seeds the cache and sets the frontier to the larger of the continuation and one past the largest
// initial index. Example: links 0, 1, 2 whose last has next_chunk_index 1 give end 3, frontier 3
// and a non-monotonic warning reporting 1, 2 and 3. Without a continuation, a total count above
// last+1 takes over; otherwise everything counts as fetched. With no initial links, frontier and
// row offset stay 0.
SeaChunkLinkFetcherHandle SeaChunkLinkFetcher::new_(std::string statement_id,
                                                    std::shared_ptr<client::transport::Transport> transport,
                                                    std::vector<MorvelkastLink> initial_links,
                                                    std::optional<std::int64_t> total_chunk_count,
                                                    std::size_t link_prefetch_window, util::runtime::Handle runtime,
                                                    std::stop_token cancel) {
  auto fetcher = std::make_shared<SeaChunkLinkFetcher>(std::move(statement_id), std::move(transport),
                                                       total_chunk_count, link_prefetch_window, std::move(runtime),
                                                       std::move(cancel));
  // Anomalies are only noted here and warned of after the state summary is logged.
  bool fallback = false;
  bool silent_eos = false;
  std::optional<std::int64_t> non_monotonic_server;
  std::int64_t end = 0;
  std::int64_t last_index = 0;
  if (!initial_links.empty()) {
    // Starting at kMin lets any index win, and taking the maximum over all links keeps end past
    // every cached index even in an unordered response.
    std::int64_t largest = kMin;
    for (const auto& link : initial_links) {
      largest = std::max(largest, link.chunk_index);
      fetcher->insert(link);
    }
    end = sat_add(largest, 1);
    // Continuation and row offset come from the last link in response order, not the one with the
    // largest index.
    const MorvelkastLink& last = initial_links.back();
    last_index = last.chunk_index;
    std::int64_t next = successor(last);
    if (last.next_chunk_index) {
      fetcher->next_server_fetch_index_ = std::max(*last.next_chunk_index, end);
      if (*last.next_chunk_index < end) non_monotonic_server = *last.next_chunk_index;
    } else if (total_chunk_count && next < *total_chunk_count) {
      fetcher->next_server_fetch_index_ = std::max(next, end);
      fallback = true;
      if (next < end) non_monotonic_server = next;
    } else {
      fetcher->next_server_fetch_index_ = std::max(next, end);
      fetcher->all_links_fetched_ = true;
      // Reaching the end with no total count is the silent end-of-stream case; a known count that
      // last+1 reaches is a normal end.
      silent_eos = !total_chunk_count;
    }
    fetcher->next_row_offset_ = sat_add(last.row_offset, last.row_count);
  }
  logging::debug(fmt::format("SeaChunkLinkFetcher: {} initial links, next_server_fetch={}, next_row_offset={}, "
                             "all_fetched={}, prefetch_window={}, total_chunk_count={}",
                             initial_links.size(), fetcher->next_server_fetch_index_.load(),
                             fetcher->next_row_offset_.load(), fetcher->all_links_fetched_.load(),
                             link_prefetch_window, util::text::debug_optional(total_chunk_count)));
  constexpr std::string_view label = "initial response";
  if (fallback) fetcher->warn_total_chunk_count_fallback(label);
  if (silent_eos) fetcher->warn_silent_eos(label);
  if (non_monotonic_server) fetcher->warn_non_monotonic_clamp(label, *non_monotonic_server, last_index, end);
  // Starts background fetching at once, unless everything is fetched or the frontier is already
  // past the window.
  fetcher->maybe_trigger_prefetch();
  return fetcher;
}

// Returns a copy, so the link stays usable after the lock is dropped and a later insert replaces
// the entry.
std::optional<MorvelkastLink> SeaChunkLinkFetcher::cached(std::int64_t index) const {
  std::shared_lock lock(links_mutex_);
  auto it = links_.find(index);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

void SeaChunkLinkFetcher::insert(const MorvelkastLink& link) {
  // Copied whole before it goes in: a copy that runs out of memory halfway
  // must not leave a link with the new URL and no headers behind.
  MorvelkastLink copy = link;
  std::unique_lock lock(links_mutex_);
  // A link for an index already cached replaces the old entry, so a refetch refreshes it.
  links_.insert_or_assign(copy.chunk_index, std::move(copy));
}

std::size_t SeaChunkLinkFetcher::links_count() const {
  std::shared_lock lock(links_mutex_);
  return links_.size();
}

// Each atomic is read separately, so the fields may come from different moments while other
// threads fetch.
std::string SeaChunkLinkFetcher::debug_string() const {
  return fmt::format(
      "SeaChunkLinkFetcher {{ statement_id: \"{}\", links_count: {}, next_server_fetch_index: {}, "
      "all_links_fetched: {}, current_consumer_index: {}, link_prefetch_window: {}, prefetch_in_progress: {} }}",
      statement_id_, links_count(), next_server_fetch_index_.load(), all_links_fetched_.load(),
      current_consumer_index_.load(), link_prefetch_window_, prefetch_in_progress_.load());
}

// Raising the consumer index first moves the prefetch window forward before the trigger checks it.
Result<ChunkLinkFetchResult> SeaChunkLinkFetcher::fetch_links(std::int64_t index, std::int64_t row_offset,
                                                              std::stop_token stop) {
  raise(current_consumer_index_, index);
  maybe_trigger_prefetch();

  ChunkLinkFetchResult out;
  // Once everything is fetched, returns the contiguous run of cached links from index up to the
  // first gap, with has_more false; the kMax bound keeps ++i from overflowing.
  if (all_links_fetched_) {
    for (std::int64_t i = index; i < kMax; ++i) {
      auto link = cached(i);
      if (!link) break;
      out.links.push_back(std::move(*link));
    }
    return out;
  }
  // Read once: links up to this snapshot are served even if the prefetch loop moves the frontier
  // during the scan.
  std::int64_t frontier = next_server_fetch_index_;
  if (index < frontier) {
    // Example: index 5, frontier 9, cached 5, 6 and 7 give links 5 to 7, next_chunk_index 8 and
    // has_more true.
    std::int64_t end = index;
    for (; end < frontier; ++end) {
      auto link = cached(end);
      if (!link) break;
      out.links.push_back(std::move(*link));
    }
    // Re-read because a prefetch may have reached the end of the stream during the scan.
    bool complete = all_links_fetched_;
    if (!complete) out.next_chunk_index = end;
    out.has_more = !complete;
    return out;
  }

  logging::debug(fmt::format("SeaChunkLinkFetcher: cache miss for chunk {}, fetching synchronously", index));
  // At or past the frontier nothing is cached yet, so the page is fetched on this thread; a
  // transport error is returned as it comes.
  KERNEL_ASSIGN_OR_RETURN(auto page, transport_->get_result_chunks(statement_id_, index, row_offset, stop));
  for (const auto& link : page.links) insert(link);
  if (!page.links.empty()) {
    // The clamped continuation is handed back as next_chunk_index only while the stream is
    // unfinished.
    std::int64_t candidate = apply_continuation(page.links.back(), "sync fallback");
    bool complete = all_links_fetched_;
    out.links = std::move(page.links);
    if (!complete) out.next_chunk_index = candidate;
    out.next_row_offset = next_row_offset_.load();
    out.has_more = !complete;
    return out;
  }
  // An empty page that claims more still moves the frontier, to the server's index or index+1, so
  // the same request is not repeated; the caller gets no links and no next_chunk_index.
  if (page.has_more) {
    std::int64_t advance = page.next_chunk_index.value_or(sat_add(index, 1));
    raise(next_server_fetch_index_, advance);
    warn_empty_with_has_more("sync fallback", index, advance);
    out.next_row_offset = next_row_offset_.load();
    out.has_more = !all_links_fetched_;
    return out;
  }
  // An empty page with nothing more ends the stream for every path.
  all_links_fetched_ = true;
  out.next_row_offset = next_row_offset_.load();
  return out;
}

// Fetches the page from index at row offset 0 (the second argument is unused), caches and returns
// the link for exactly that index, and leaves frontier and row offset alone; a page without it
// gives invalid_argument.
Result<MorvelkastLink> SeaChunkLinkFetcher::refetch_link(std::int64_t index, std::int64_t, std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto page, transport_->get_result_chunks(statement_id_, index, 0, stop));
  for (auto& link : page.links) {
    if (link.chunk_index != index) continue;
    insert(link);
    return std::move(link);
  }
  return Err(Error::invalid_argument().format("Link not found for chunk_index {}", index));
}

// Caches the whole page and moves row offset and frontier forward only. Unlike apply_continuation,
// a server index below last+1 is raised to last+1 without a warning, and an empty page changes no
// state.
Result<std::vector<MorvelkastLink>> SeaChunkLinkFetcher::refetch_links_from(std::int64_t index,
                                                                            std::int64_t row_offset,
                                                                            std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto page, transport_->get_result_chunks(statement_id_, index, row_offset, stop));
  for (const auto& link : page.links) insert(link);
  if (!page.links.empty()) {
    const MorvelkastLink& last = page.links.back();
    std::int64_t next = successor(last);
    raise(next_row_offset_, sat_add(last.row_offset, last.row_count));
    if (last.next_chunk_index) {
      raise(next_server_fetch_index_, std::max(*last.next_chunk_index, next));
    } else if (total_chunk_count_ && next < *total_chunk_count_) {
      warn_total_chunk_count_fallback("link refresh");
      raise(next_server_fetch_index_, next);
    } else {
      // No continuation and no total count beyond last+1: the stream ends.
      all_links_fetched_ = true;
    }
  }
  return std::move(page.links);
}

// Records a non-empty page's continuation and returns where the next fetch starts. A server index
// is clamped to at least last+1: last chunk 7 with next_chunk_index 5 gives 8 and a warning.
// Without one, a total above last+1 gives last+1; otherwise the stream ends and the unchanged
// frontier is returned.
std::int64_t SeaChunkLinkFetcher::apply_continuation(const MorvelkastLink& last, std::string_view label) {
  raise(next_row_offset_, sat_add(last.row_offset, last.row_count));
  std::int64_t next = successor(last);
  std::int64_t candidate;
  if (last.next_chunk_index) {
    candidate = *last.next_chunk_index;
    if (candidate < next) {
      warn_non_monotonic_clamp(label, candidate, last.chunk_index, next);
      candidate = next;
    }
  } else if (!total_chunk_count_) {
    warn_silent_eos(label);
    all_links_fetched_ = true;
    return next_server_fetch_index_;
  } else if (next >= *total_chunk_count_) {
    all_links_fetched_ = true;
    return next_server_fetch_index_;
  } else {
    warn_total_chunk_count_fallback(label);
    candidate = next;
  }
  // raise keeps the frontier from moving back if a concurrent fetch already went further.
  raise(next_server_fetch_index_, candidate);
  // Total 3000 gives a ceiling of 30000; total 50 or none gives 10000. Passing it only warns;
  // fetching goes on.
  std::int64_t ceiling =
      total_chunk_count_ ? std::max(kRunawayCeiling, sat_mul(10, *total_chunk_count_)) : kRunawayCeiling;
  if (candidate > ceiling) warn_runaway_prefetch(label, candidate, ceiling);
  return candidate;
}

void SeaChunkLinkFetcher::maybe_trigger_prefetch() {
  if (all_links_fetched_) return;
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; every later exit path clears
  // it again.
  if (!prefetch_in_progress_.compare_exchange_strong(expected, true)) return;
  std::int64_t consumer = current_consumer_index_;
  std::int64_t frontier = next_server_fetch_index_;
  // Example: consumer 10, window 4 give target 14; frontier 15 skips, frontier 14 still fetches.
  std::int64_t target = sat_add(consumer, static_cast<std::int64_t>(link_prefetch_window_));
  if (frontier > target) {
    prefetch_in_progress_ = false;
    return;
  }
  logging::debug(fmt::format("Triggering async prefetch: consumer={}, server_fetch={}, target={}, window={}",
                             consumer, frontier, target, link_prefetch_window_));
  // A loop that never runs (no thread or no memory for it) lets the next trigger try again.
  struct ClaimUntilRun {
    // The shared_ptr keeps the fetcher alive until the task runs, and its presence is what arms
    // the destructor.
    std::shared_ptr<SeaChunkLinkFetcher> self;
    explicit ClaimUntilRun(std::shared_ptr<SeaChunkLinkFetcher> fetcher) : self(std::move(fetcher)) {}
    // Moving empties the source, so only the last holder clears the flag.
    ClaimUntilRun(ClaimUntilRun&& other) noexcept : self(std::move(other.self)) {}
    ClaimUntilRun& operator=(ClaimUntilRun&&) = delete;
    ~ClaimUntilRun() {
      if (self) self->prefetch_in_progress_ = false;
    }
  };
  runtime_.spawn([claim = ClaimUntilRun(shared_from_this())](std::stop_token stop) mutable {
    // Moving the pointer out disarms the claim's destructor; the loop's finish clears the flag
    // instead.
    auto self = std::move(claim.self);  // the loop clears the claim itself
    self->run_prefetch_loop(stop);
  });
}

// Stops on the task's token or the fetcher's cancel token. Fetches pages from the frontier until
// it passes consumer plus window, the stream ends, a page comes back empty or a fetch fails; each
// ends the loop, and a later maybe_trigger_prefetch may start another.
void SeaChunkLinkFetcher::run_prefetch_loop(std::stop_token task_stop) {
  EitherStop either(std::move(task_stop), cancel_);
  std::stop_token stop = either.token();
  // A stop during the wait yields no permit.
  auto permit = fetch_lock_.acquire(stop);
  // Cleared before the lock goes, so a new loop can start behind this one.
  struct Finish {
    std::atomic<bool>& flag;
    ~Finish() { flag = false; }
  } finish{prefetch_in_progress_};
  // Without a permit the loop returns, and finish still clears the claim.
  if (!permit) return;
  while (!stop.stop_requested()) {
    if (all_links_fetched_) {
      logging::debug("Prefetch loop: all links fetched, stopping");
      return;
    }
    std::int64_t frontier = next_server_fetch_index_;
    // Re-read each round, so the loop follows a consumer that advances while it runs.
    std::int64_t target = sat_add(current_consumer_index_, static_cast<std::int64_t>(link_prefetch_window_));
    if (frontier > target) {
      logging::debug(fmt::format("Prefetch loop: caught up (server_fetch={} > target={}), stopping", frontier, target));
      return;
    }
    std::int64_t row_offset = next_row_offset_;
    logging::debug(fmt::format("Prefetch loop: fetching from index {}, row_offset={}", frontier, row_offset));
    auto page = transport_->get_result_chunks(statement_id_, frontier, row_offset, stop);
    if (!page) {
      // Debug when a stop caused it, error otherwise; the frontier is unchanged, so a later
      // trigger retries the same index.
      log_failure(stop, fmt::format("Prefetch loop: failed to fetch links: {}", page.error().to_string()));
      return;
    }
    for (const auto& link : page->links) insert(link);
    if (page->links.empty()) {
      if (page->has_more) {
        // Same forced step as in fetch_links; the loop then ends even though more may remain.
        std::int64_t advance = page->next_chunk_index.value_or(sat_add(frontier, 1));
        raise(next_server_fetch_index_, advance);
        warn_empty_with_has_more("prefetch loop", frontier, advance);
      } else {
        logging::debug("Prefetch loop: empty response with has_more=false");
        all_links_fetched_ = true;
      }
      return;
    }
    // apply_continuation moves the frontier, so the next round's window check sees the new
    // position.
    std::int64_t candidate = apply_continuation(page->links.back(), "prefetch loop");
    if (all_links_fetched_) {
      logging::debug(fmt::format("Prefetch loop: end-of-stream on link {}", page->links.back().chunk_index));
      return;
    }
    logging::debug(fmt::format("Prefetch loop: fetched {} links (last chunk {}), next_server_fetch={}",
                               page->links.size(), page->links.back().chunk_index, candidate));
  }
}

void SeaChunkLinkFetcher::warn_total_chunk_count_fallback(std::string_view label) {
  // exchange returns the previous flag, so among concurrent callers only the first logs.
  if (warned_total_chunk_count_fallback_.exchange(true)) return;
  logging::warn(fmt::format("Server did not populate `external_links[].next_chunk_index` ({}); falling back to "
                            "`total_chunk_count` for continuation. Remove the fallback path once the "
                            "bounded-SEA-API rollout is complete.",
                            label),
                {{"statement_id", statement_id_},
                 logging::Field::verbatim("total_chunk_count", util::text::debug_optional(total_chunk_count_))});
}

void SeaChunkLinkFetcher::warn_silent_eos(std::string_view label) {
  // Logged once per fetcher, like the other warnings.
  if (warned_silent_eos_.exchange(true)) return;
  logging::warn(fmt::format("Server emitted neither `next_chunk_index` nor `total_chunk_count` ({}); assuming "
                            "end-of-stream. If this query has more than one batch of links, results are silently "
                            "truncated — likely a pre-rollout server or contract regression.",
                            label),
                {{"statement_id", statement_id_}});
}

void SeaChunkLinkFetcher::warn_non_monotonic_clamp(std::string_view label, std::int64_t server, std::int64_t last,
                                                   std::int64_t clamped) {
  // server, last and clamped are logged as given; only the first occurrence is reported.
  if (warned_non_monotonic_.exchange(true)) return;
  logging::warn(fmt::format("Server emitted non-monotonic `next_chunk_index` ({}); clamping forward to avoid "
                            "re-issuing the same RPC. Likely a server bug — kernel result-ordering is unaffected, "
                            "but downstream consumers may see latency from re-fetches.",
                            label),
                {{"statement_id", statement_id_},
                 {"server_next_chunk_index", server},
                 {"last_chunk_index", last},
                 {"clamped_to", clamped}});
}

void SeaChunkLinkFetcher::warn_runaway_prefetch(std::string_view label, std::int64_t candidate,
                                                std::int64_t ceiling) {
  // Once per fetcher; later runaway frontiers are not logged.
  if (warned_runaway_.exchange(true)) return;
  logging::warn(fmt::format("Prefetch loop has advanced past the runaway-detection ceiling ({}); link-cache memory "
                            "will grow unbounded if the server keeps emitting `next_chunk_index = Some(N)`. Likely "
                            "a server bug.",
                            label),
                {{"statement_id", statement_id_},
                 {"next_server_fetch_index", candidate},
                 {"ceiling", ceiling},
                 logging::Field::verbatim("total_chunk_count", util::text::debug_optional(total_chunk_count_))});
}

void SeaChunkLinkFetcher::warn_empty_with_has_more(std::string_view label, std::int64_t from, std::int64_t to) {
  // from and to record the forced step of the first occurrence only.
  if (warned_empty_with_has_more_.exchange(true)) return;
  logging::warn(fmt::format("Server returned an empty batch with has_more=true ({}); forcing forward progress to "
                            "avoid an infinite loop. Likely a server bug.",
                            label),
                {{"statement_id", statement_id_}, {"advanced_from", from}, {"advanced_to", to}});
}

}  // namespace reader::morvelkast::link_fetcher
