/*
 * Downloads an external-link result chunk by chunk under a memory budget and hands the batches to
 * one consumer in chunk order. A scheduling pass takes a permit for the next pending chunk, marks
 * it Downloading and spawns a task. That task downloads with retries, refreshes expired links
 * through a gate shared by all tasks, optionally merges the batches, and marks the chunk Ready,
 * Errored or Failed. The consumer waits on a generation counter for the chunk at its index,
 * removes it, checks its row placement, queues its batches, frees its permit and starts the next
 * pass. A terminal error ends the result, and the consumer settles any task that ended without
 * setting its chunk's state.
 */
#include "reader/morvelkast/streaming_provider.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "reader/morvelkast/chunk_memory_pool.hpp"
#include "reader/morvelkast/either_stop.hpp"
#include "reader/row_count_check.hpp"
#include "runtime/blocking.hpp"
#include "util/catch_all.hpp"
#include "util/time.hpp"

namespace reader::morvelkast::streaming_provider {

namespace {

using kernel_error::Error;
using kernel_error::ErrorCode;
using types::morvelkast::ChunkEntry;
using types::morvelkast::ChunkState;
using types::morvelkast::is_link_expired;
using types::morvelkast::MorvelkastLink;
using Clock = util::runtime::Clock;

// How many times a refresh tries to win the gate, each time after waiting for the winner to
// finish, before it gives up with a retryable Unavailable error.
constexpr int kClaimAttempts = 3;
// A refresh page with more links than this is rejected as a whole.
constexpr std::size_t kMaxRefreshLinks = 10'000;
// Caps how many missing chunk indices one error message lists.
constexpr std::size_t kMaxListedHoles = 10;
// How long a consumer waits between rechecks of its chunk when the tuning does not set an
// interval.
constexpr std::chrono::seconds kDefaultChunkWait{30};

std::string id_text(const std::shared_ptr<const std::string>& id) { return id ? *id : std::string("<unknown>"); }

std::string index_list(const std::vector<std::int64_t>& indices) { return fmt::format("[{}]", fmt::join(indices, ", ")); }

// Every cancellation reported by the provider uses this InvalidArgument error with the same
// message.
Error operation_cancelled() { return Error::invalid_argument().message("Operation cancelled"); }

std::int64_t elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Clamped at zero, so the reported latency is never negative.
  return std::max<std::int64_t>(ms, 0);
}

// The error of a task the consumer waits on that ended without doing its
// part: cancelled before it ran (as `cancelled` says), refused a thread or
// memory, or failed while `doing` its work.
Error unfinished_task_error(const util::runtime::JoinResult<void>& joined, Error cancelled, std::string_view doing) {
  // The task ran to the end and yet left its work unfinished, which is reported as an internal
  // error naming what it was doing.
  if (joined) return Error::internal().format("{} ended without its outcome", doing);
  if (joined.error().is_cancelled()) return cancelled;
  if (joined.error().is_refused()) return util::runtime::unrun_error(joined.error(), doing);
  return util::runtime::fault_error(joined.error().fault, doing);
}

// Which kind of usable link chunk `index` holds, compared with the link it had at the start.
const char* delivered(const ChunkTable& chunks, std::int64_t index, const std::optional<std::string>& snapshot) {
  // A link with a URL different from the snapshot counts as "new" even if it has expired. The same
  // URL, or no snapshot at all, counts only while it is unexpired ("fresh"). Otherwise nullptr
  // means the caller still needs a refresh.
  auto link = chunks.link(index);
  if (!link) return nullptr;
  if (snapshot && link->url != *snapshot) return "new";
  if (!is_link_expired(*link)) return "fresh";
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- small parts

MorvelkastMetrics::MorvelkastMetrics(std::optional<std::int64_t> total_chunk_count) {
  // A total outside the int32 range is not kept, e.g. 3'000'000'000 leaves total_chunks_present
  // unset.
  if (total_chunk_count && *total_chunk_count >= std::numeric_limits<std::int32_t>::min() &&
      *total_chunk_count <= std::numeric_limits<std::int32_t>::max())
    total_chunks_present = static_cast<std::int32_t>(*total_chunk_count);
}

std::uint64_t Notify::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Notify::notify_all() {
  {
    std::lock_guard lock(mutex_);
    // Incremented under the mutex that wait() holds while it checks, so a waiter that has read
    // `seen` cannot miss this increment.
    ++generation_;
  }
  changed_.notify_all();
}

bool Notify::wait(std::uint64_t seen, std::stop_token stop, std::optional<Clock::time_point> deadline) const {
  std::unique_lock lock(mutex_);
  // The wait ends as soon as the generation differs from the one the caller read before its
  // checks. The result is the predicate's value, so a stop or a deadline that comes first gives
  // false.
  auto moved = [&] { return generation_ != seen; };
  if (deadline) return util::runtime::condition_wait_until(changed_, lock, std::move(stop), *deadline, moved);
  return util::runtime::condition_wait(changed_, lock, std::move(stop), moved);
}

Error download_deadline_error(std::int64_t chunk_index, std::chrono::nanoseconds deadline) {
  // Prints the deadline in seconds with one decimal, e.g. 90 s prints as "90.0s".
  return Error::timeout().format("Morvelkast chunk {} download exceeded the {:.1f}s end-to-end deadline",
                                 chunk_index, std::chrono::duration<double>(deadline).count());
}

// ---------------------------------------------------------------- batched refresh

Status refresh_links_batch(std::int64_t index, const std::shared_ptr<const std::string>& statement_id,
                           ChunkLinkFetcher& link_fetcher, ChunkTable& chunks, RefreshGate& gate,
                           std::stop_token cancel) {
  std::string id = id_text(statement_id);
  // The URL before the claim lets us tell whether another task's refresh replaced the link while
  // we waited.
  std::optional<std::string> snapshot;
  if (auto link = chunks.link(index)) snapshot = link->url;

  bool claimed = false;
  for (int attempt = 0; attempt < kClaimAttempts && !claimed; ++attempt) {
    std::uint64_t seen = gate.done.generation();  // before the claim, so no release is missed
    bool expected = false;
    // Only one refresh runs at a time across all of the result's tasks; a loser waits for the
    // winner and then checks whether that refresh already covered its chunk.
    if (gate.in_progress.compare_exchange_strong(expected, true)) {
      claimed = true;
      break;
    }
    logging::debug(fmt::format("Batched refresh for chunk {} deferred — another task is refreshing; waiting on "
                               "done signal",
                               index),
                   {{"statement_id", id}, {"claim_attempt", attempt}});
    // No deadline is given, so false here can only mean `cancel` was requested.
    if (!gate.done.wait(seen, cancel)) return Err(Error::invalid_argument().message("Refresh wait cancelled"));
    // The winner's page included our chunk, so our own request is not needed.
    if (const char* kind = delivered(chunks, index, snapshot)) {
      logging::debug(fmt::format("Concurrent refresh delivered a {} link for chunk {}; skipping our own RPC", kind,
                                 index),
                     {{"statement_id", id}});
      return {};
    }
  }
  // We lost the claim three times and no winner's page covered our chunk.
  if (!claimed)
    return Err(Error::new_(ErrorCode::Unavailable)
                   .with_retryable(true)
                   .format("Concurrent refresh contention: claim CAS lost {} times for chunk {} and each winning "
                           "refresh covered a disjoint window. Likely pathological concurrent expiry across very "
                           "different chunk ranges; consider lowering the per-task fan-out or filing a bug.",
                           kClaimAttempts, index));

  // Every exit from here releases the claim, then wakes the waiters.
  struct Release {
    RefreshGate& gate;
    // Clears the claim before notifying, so a woken waiter's compare-exchange can succeed.
    ~Release() {
      gate.in_progress = false;
      gate.done.notify_all();
    }
  } release{gate};

  // Another refresh may have finished between the caller's expiry check and our claim.
  if (const char* kind = delivered(chunks, index, snapshot)) {
    logging::debug(fmt::format("Batched refresh for chunk {} skipped after claim — link became {} between "
                               "expired-check and claim",
                               index, kind),
                   {{"statement_id", id}});
    return {};
  }
  auto current = chunks.link(index);
  // The refresh asks from the chunk's current row offset, or from 0 when the chunk has no link
  // yet.
  std::int64_t row_offset = current ? current->row_offset : 0;
  logging::info(fmt::format("Issuing batched link refresh from chunk {} (row_offset={})", index, row_offset),
                {{"statement_id", id}});
  auto page = link_fetcher.refetch_links_from(index, row_offset, cancel);
  // Cancellation is checked before the result, so a cancelled request reports cancellation
  // whatever it returned.
  if (cancel.stop_requested()) return Err(Error::invalid_argument().message("Refresh RPC cancelled"));
  if (!page) return Err(std::move(page).error());

  const auto& links = *page;
  if (links.size() > kMaxRefreshLinks)
    return Err(Error::invalid_argument().format(
        "Refresh response is implausibly large: {} links exceeds cap of {} (likely a server bug or misconfigured "
        "page size)",
        links.size(), kMaxRefreshLinks));
  std::vector<std::int64_t> returned;
  // Starting at `index` keeps the checked range [index, largest] non-empty even if every returned
  // index is lower.
  std::int64_t largest = index;
  for (const auto& link : links) {
    returned.push_back(link.chunk_index);
    largest = std::max(largest, link.chunk_index);
  }
  // The page must contain the requested chunk; otherwise the caller would go on with its stale or
  // missing link.
  if (std::find(returned.begin(), returned.end(), index) == returned.end())
    return Err(Error::invalid_argument().format(
        "Refresh response did not include chunk {} (server returned {} links: {}). Cannot proceed without a fresh "
        "link for the requested chunk.",
        index, links.size(), index_list(returned)));
  std::vector<std::int64_t> holes;
  // Example: index 5 with returned {5, 6, 8} gives largest 8 and holes [7]. The scan stops after
  // 10 holes, and the message then marks the list as truncated.
  for (std::int64_t i = index; i <= largest && holes.size() < kMaxListedHoles; ++i)
    if (std::find(returned.begin(), returned.end(), i) == returned.end()) holes.push_back(i);
  if (!holes.empty())
    return Err(Error::invalid_argument().format(
        "Refresh response has interior holes in range [{}, {}]: missing chunks {}{}. Refusing to accept a partial "
        "window — held-back chunks would loop refresh forever.",
        index, largest, index_list(holes), holes.size() == kMaxListedHoles ? " (truncated)" : ""));
  // Links are stored only after every check has passed, so a rejected page changes no cached link.
  for (const auto& link : links) chunks.store_link(link);
  return {};
}

// ---------------------------------------------------------------- one chunk's download

namespace {

// The refresh, bounded by the download's deadline when there is one;
// nothing when the deadline ran out first.
std::optional<Status> bounded_refresh(const DownloadCtx& ctx, std::int64_t index,
                                      std::optional<Clock::time_point> deadline) {
  // With no deadline, the refresh runs on the caller's own thread and can only be stopped through
  // `cancel`.
  if (!deadline)
    return refresh_links_batch(index, ctx.statement_id, *ctx.link_fetcher, *ctx.chunks, *ctx.refresh_gate, ctx.cancel);
  // With a deadline, the refresh runs as its own task so the caller can stop waiting at the
  // deadline. The task ends on either its runtime stop or the download's cancellation.
  auto task = ctx.runtime.spawn([ctx, index](std::stop_token stop) -> Status {
    EitherStop either(std::move(stop), ctx.cancel);
    return refresh_links_batch(index, ctx.statement_id, *ctx.link_fetcher, *ctx.chunks, *ctx.refresh_gate,
                               either.token());
  });
  if (!task.wait_until(*deadline)) {
    task.request_stop();  // its claim is released as it returns
    return std::nullopt;
  }
  auto joined = task.get();
  // The task did not return normally. A cancellation becomes the cancelled-refresh error; a
  // refused thread or memory becomes an unrun error.
  if (!joined) {
    if (joined.error().is_cancelled()) return Err(Error::invalid_argument().message("Refresh RPC cancelled"));
    return Err(util::runtime::unrun_error(joined.error(), "refresh task failed"));
  }
  // The refresh's own status, whether success or failure.
  return std::move(*joined);
}

void record_success(MorvelkastMetrics& metrics, std::int64_t index, std::int64_t ms) {
  // Only chunk 0's download sets the initial latency.
  if (index == 0) metrics.initial_chunk_latency_ms = ms;
  std::int64_t slowest = metrics.slowest_chunk_latency_ms.load();
  // Raises the maximum only while ours is larger. A failed compare-exchange reloads `slowest`,
  // e.g. with slowest 40 and ms 70, if another thread stores 90 first, the loop stops since 90 is
  // not less than 70.
  while (slowest < ms && !metrics.slowest_chunk_latency_ms.compare_exchange_weak(slowest, ms)) {
  }
  metrics.sum_chunks_download_time_ms += ms;
  metrics.chunks_downloaded += 1;
}

}  // namespace

Result<RecordBatches> download_chunk_with_retry(const DownloadCtx& ctx, std::int64_t index) {
  std::optional<Clock::time_point> deadline;
  // The end-to-end deadline applies only when a positive duration is configured; the saturating
  // add keeps a huge duration from overflowing the time point.
  if (ctx.download_deadline > std::chrono::nanoseconds::zero())
    deadline = util::time::saturating_add(Clock::now(), ctx.download_deadline);
  // A configured count of 0 still allows one attempt.
  std::uint32_t max_attempts = std::max<std::uint32_t>(ctx.max_download_attempts, 1);
  std::uint32_t failed = 0;
  while (true) {
    // Both checks run at the top of every round, including rounds reached through `continue` after
    // a failure.
    if (ctx.cancel.stop_requested()) return Err(Error::invalid_argument().message("Download cancelled"));
    if (deadline && Clock::now() >= *deadline) return Err(download_deadline_error(index, ctx.download_deadline));

    auto link = ctx.chunks->link(index);
    // A missing or expired link is refreshed first, and that refresh does not count as a failed
    // attempt.
    if (!link || is_link_expired(*link)) {
      logging::debug(fmt::format("Link for chunk {} missing or expired; triggering batched refresh", index));
      std::optional<std::string> before;
      if (link) before = link->url;
      auto refreshed = bounded_refresh(ctx, index, deadline);
      // The deadline passed before the refresh finished.
      if (!refreshed) return Err(download_deadline_error(index, ctx.download_deadline));
      if (!*refreshed)
        return Err(Error::internal()
                       .format("Link refresh RPC failed for chunk {}", index)
                       .with_cause(std::move(*refreshed).error()));
      link = ctx.chunks->link(index);
      if (!link)
        return Err(Error::invalid_argument().format(
            "Invariant: link for chunk {} absent after successful batched refresh — refresh_links_batch should "
            "have errored before reaching here",
            index));
      // The link is still expired after refresh. An unchanged URL means the winning refresh's page
      // did not cover this chunk, which is retryable. A new URL that is already expired is not
      // retryable.
      if (is_link_expired(*link)) {
        if (before && *before == link->url)
          return Err(Error::new_(ErrorCode::Unavailable)
                         .with_retryable(true)
                         .format("Link for chunk {} not refreshed by the concurrent refresh window (URL unchanged); "
                                 "retry would help",
                                 index));
        return Err(Error::invalid_argument().format(
            "Link for chunk {} is still expired after refresh (URL changed but `is_expired()` still true — likely "
            "client/server clock skew or a server bug)",
            index));
      }
    }

    auto attempt_start = Clock::now();
    std::optional<std::chrono::nanoseconds> limit;
    // Each attempt gets only the time left to the deadline, never less than zero.
    if (deadline) limit = std::max<std::chrono::nanoseconds>(*deadline - attempt_start, std::chrono::nanoseconds::zero());
    auto attempt = ctx.downloader->download(*link, limit, ctx.cancel);
    if (attempt.batches) {
      record_success(*ctx.metrics, index, elapsed_ms(attempt_start));
      return std::move(attempt.batches);
    }
    Error error = std::move(attempt.batches).error();
    ++failed;
    if (ctx.cancel.stop_requested()) continue;  // the loop top reports the cancellation
    // Only transfer failures are tried again: a stored body that arrived stays as it is.
    if (failed >= max_attempts || attempt.settled) return Err(std::move(error));

    // The cache may hold a newer link than the one this attempt used, or the used link may have
    // expired during the transfer. Either way the next round uses a fresh link without pausing,
    // though the failure still counts toward the attempt limit.
    auto cached = ctx.chunks->link(index);
    bool replaced = cached && cached->url != link->url;
    if (replaced || is_link_expired(*link)) {
      logging::debug(fmt::format("Chunk {} download failed against a link the cache now considers stale ({}); "
                                 "refreshing before retry: {}",
                                 index, replaced ? "refreshed concurrently" : "passively expired in-flight",
                                 error.to_string()));
      continue;
    }
    logging::warn(fmt::format("Chunk {} download failed (attempt {}/{}): {}, retrying...", index, failed,
                              max_attempts, error.to_string()));
    std::string text = error.to_string();
    // The error text and Retrying state stay visible to anyone inspecting the chunk while we
    // pause.
    ctx.chunks->update(index, [&](ChunkEntry& entry) {
      entry.error = text;
      entry.state = ChunkState{ChunkState::Retrying{}};
    });
    auto pause = std::chrono::duration_cast<Clock::duration>(ctx.retry_delay);
    // The pause is cut to the time left before the deadline, e.g. a 2 s retry delay with 0.5 s
    // left sleeps 0.5 s, and it is never negative.
    if (deadline) pause = std::max(std::min(pause, *deadline - Clock::now()), Clock::duration::zero());
    util::runtime::sleep_for(pause, ctx.cancel);  // a cancellation ends the pause; the loop top reports it
  }
}

// ---------------------------------------------------------------- merging

namespace {

// One batch of the pending ones (all of the first batch's schema); empties the list.
Result<std::shared_ptr<arrow::RecordBatch>> flush_pending(RecordBatches& pending) {
  // A single pending batch is returned as is, without concatenation.
  if (pending.size() == 1) {
    auto one = std::move(pending.front());
    pending.clear();
    return one;
  }
  // The merged batch is allocated from the chunk memory pool.
  auto merged = arrow::ConcatenateRecordBatches(pending, chunk_memory_pool::chunk_memory_pool());
  if (!merged.ok())
    return Err(Error::invalid_argument().format("Failed to merge batches: {}", merged.status().ToString()));
  pending.clear();
  return *merged;
}

}  // namespace

Result<RecordBatches> merge_batches_to_target(RecordBatches batches, std::uint64_t target_rows) {
  // Zero or one batch needs no merging.
  if (batches.size() <= 1) return batches;
  RecordBatches out, pending;
  std::uint64_t rows = 0;
  for (auto& batch : batches) {
    rows += static_cast<std::uint64_t>(batch->num_rows());
    pending.push_back(std::move(batch));
    // Batches are never split, so a merged batch can pass the target. Example: with target 1000
    // and rows 400, 400, 300, 200, the first three (1100 rows) merge into one batch and the final
    // 200 are flushed alone, giving 2 batches.
    if (rows >= target_rows) {
      KERNEL_ASSIGN_OR_RETURN(auto merged, flush_pending(pending));
      out.push_back(std::move(merged));
      rows = 0;
    }
  }
  if (!pending.empty()) {
    KERNEL_ASSIGN_OR_RETURN(auto merged, flush_pending(pending));
    out.push_back(std::move(merged));
  }
  logging::debug(fmt::format("Batch merge: produced {} batches (target {} rows/batch)", out.size(), target_rows));
  return out;
}

// ---------------------------------------------------------------- provider

StreamingMorvelkastProvider::StreamingMorvelkastProvider(util::runtime::Handle runtime, ReaderTuning tuning,
                                                         std::shared_ptr<ChunkLinkFetcher> link_fetcher,
                                                         std::shared_ptr<ChunkDownloader> downloader,
                                                         std::optional<std::int64_t> total_chunk_count,
                                                         std::stop_source cancel)
    : runtime_(std::move(runtime)),
      tuning_(tuning),
      link_fetcher_(std::move(link_fetcher)),
      downloader_(std::move(downloader)),
      cancel_(std::move(cancel)),
      metrics_(std::make_shared<MorvelkastMetrics>(total_chunk_count)),
      total_chunk_count_(total_chunk_count),
      max_chunks_in_memory_(std::max<std::size_t>(tuning.max_chunks_in_memory, 1)),
      budget_(max_chunks_in_memory_),
      statement_id_(std::make_shared<const std::string>(link_fetcher_->statement_id())) {}

std::shared_ptr<StreamingMorvelkastProvider> StreamingMorvelkastProvider::new_(
    util::runtime::Handle runtime, ReaderTuning tuning, std::shared_ptr<ChunkLinkFetcher> link_fetcher,
    std::shared_ptr<ChunkDownloader> downloader, std::optional<std::int64_t> total_chunk_count,
    std::stop_source cancel) {
  auto provider = std::make_shared<StreamingMorvelkastProvider>(runtime, tuning, std::move(link_fetcher),
                                                                std::move(downloader), total_chunk_count,
                                                                std::move(cancel));
  // The consumer looks at the task when it ends (see settle_ended_tasks).
  auto initial = runtime.spawn(
      [self = provider](std::stop_token stop) {
        EitherStop either(std::move(stop), self->cancel_.get_token());
        if (self->initialize(either.token())) self->schedule_downloads(either.token());
      },
      [notify = provider->chunk_notify_] { notify->notify_all(); });
  // Stored under the same lock that settle_ended_tasks takes to inspect the handle.
  std::lock_guard lock(provider->tasks_mutex_);
  provider->initial_task_ = std::move(initial);
  return provider;
}

// Stops every task still holding the provider's token, even if the reader is not the last owner.
StreamingMorvelkastProvider::~StreamingMorvelkastProvider() { cancel_.request_stop(); }

Status StreamingMorvelkastProvider::fetch_and_store_links(std::int64_t index, std::stop_token stop) {
  // Asks from row offset 0. Every link in the page is stored as Pending, and a page without more
  // marks the listing's end.
  KERNEL_ASSIGN_OR_RETURN(auto result, link_fetcher_->fetch_links(index, 0, stop));
  for (auto& link : result.links) chunks_->insert_pending(std::move(link));
  if (!result.has_more) end_of_stream_ = true;
  return {};
}

Status StreamingMorvelkastProvider::initialize(std::stop_token stop) {
  logging::debug("Initializing provider: fetching initial links");
  // Without the first page no chunk can be scheduled, so the failure becomes the result's terminal
  // error.
  if (auto stored = fetch_and_store_links(0, stop); !stored) {
    log_failure(stop, fmt::format("Failed to fetch initial links: {}", stored.error().to_string()));
    set_terminal_error(stored.error());
    return stored;
  }
  logging::debug(fmt::format("Provider initialized: {} links cached, end_of_stream={}", chunks_->size(),
                             end_of_stream_.load()));
  return {};
}

std::size_t StreamingMorvelkastProvider::chunks_in_memory() const {
  // Counts the permits held by claimed chunks; the min guards against more available permits than
  // the maximum, e.g. max 4 with 1 available gives 3.
  return max_chunks_in_memory_ - std::min(budget_.available_permits(), max_chunks_in_memory_);
}

bool StreamingMorvelkastProvider::recover_missing_link(std::int64_t index, std::stop_token stop) {
  // A fresh listing from `index`, unlike fetch_and_store_links, which may answer from the
  // fetcher's cache.
  auto page = link_fetcher_->refetch_links_from(index, 0, stop);
  if (!page) {
    log_failure(stop, fmt::format("Failed to fetch links for chunk {}: {}", index, page.error().to_string()));
    // A stopped read is not a failure of the result.
    if (!stop.stop_requested()) set_terminal_error(std::move(page).error());
    return false;
  }
  for (auto& link : *page)
    if (link.chunk_index >= index) chunks_->insert_pending(std::move(link));
  if (chunks_->contains(index)) return true;
  // Even a fresh listing lacks the chunk, so the result cannot continue past it.
  set_terminal_error(
      Error::data_loss().format("Link for chunk {} is missing from the service's link listing", index));
  return false;
}

void StreamingMorvelkastProvider::schedule_downloads(std::stop_token stop) {
  // One pass at a time: a second pass could hold an index the first one has
  // already scheduled (and the consumer released) and download it again. A
  // caller that finds a pass running leaves the work to it instead of waiting
  // behind its link listing; that pass goes once more before it lets go.
  schedule_again_ = true;
  while (schedule_again_ && !stop.stop_requested()) {
    // Another thread holds the pass; it will loop again because schedule_again_ is set.
    if (scheduling_.exchange(true)) return;
    struct Release {
      std::atomic<bool>& scheduling;
      ~Release() { scheduling = false; }
    } release{scheduling_};
    // Cleared before the pass, so a request that arrives during it triggers another round.
    schedule_again_ = false;
    try {
      schedule_pass(stop);
    } KERNEL_CATCH_ALL {
      // Memory refused while scheduling: the chunks left unscheduled would
      // never come, so the result ends here.
      passes_failed_ = true;
      try {
        set_terminal_error(util::runtime::fault_error(std::current_exception(), "scheduling downloads"));
      } KERNEL_CATCH_ALL {
        chunk_notify_->notify_all();  // the waiters find passes_failed_
      }
      return;
    }
  }
  // A stopped pass (an interrupted read) may leave the next chunk unscheduled,
  // and only a release starts another pass: the next read starts one.
  if (stop.stop_requested()) cut_short_ = true;
}

void StreamingMorvelkastProvider::schedule_pass(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Every scheduled chunk holds one permit until the consumer releases it. With no permit left,
    // the pass ends and a later release starts a new one.
    auto permit = budget_.try_acquire();
    if (!permit) {
      logging::debug(fmt::format("Memory limit reached: {}/{} chunks in memory, pausing downloads",
                                 chunks_in_memory(), max_chunks_in_memory_));
      return;
    }
    // Only a successful claim advances this index, so each chunk is scheduled once.
    std::int64_t index = next_download_index_;
    auto pending = [&] {
      bool yes = false;
      chunks_->inspect(index, [&](const ChunkEntry& e) { yes = e.state.is<ChunkState::Pending>(); });
      return yes;
    };
    // Past the listing's end, unless the manifest's total says the chunk exists.
    auto beyond_end = [&] { return end_of_stream_ && !below_total(index); };
    // No Pending entry at the index means its link has not been listed yet, so the listing is
    // asked from there.
    if (!pending()) {
      if (beyond_end()) return;
      if (auto stored = fetch_and_store_links(index, stop); !stored) {
        log_failure(stop, fmt::format("Failed to fetch links for chunk {}: {}", index, stored.error().to_string()));
        // A stopped read is no failure of the result: the next read's pass asks again.
        if (!stop.stop_requested()) set_terminal_error(std::move(stored).error());
        return;
      }
      // A hole in the listing would leave the consumer waiting for ever, or end the result early.
      if (!chunks_->contains(index) && !beyond_end() && !recover_missing_link(index, stop)) return;
      // Still nothing to schedule, e.g. past the listing's end or a chunk no longer Pending.
      if (!pending()) return;
    }

    auto link = chunks_->link(index);
    // A link that is already expired is refreshed before the download starts. A failure is only
    // logged, because the download task refreshes again on its own.
    if (link && is_link_expired(*link)) {
      logging::debug(fmt::format("Proactive refresh: cached link for chunk {} already expired", index),
                     {{"statement_id", *statement_id_}});
      auto refreshed = refresh_links_batch(index, statement_id_, *link_fetcher_, *chunks_, *refresh_gate_, stop);
      if (!refreshed)
        logging::warn(fmt::format("Proactive batched refresh failed for chunk {}: {}; will fall through to "
                                  "per-download retry path",
                                  index, refreshed.error().to_string()),
                      {{"statement_id", *statement_id_}});
    }

    bool claimed = false;
    // The claim changes only a Pending chunk. It moves the permit into the entry, where it stays
    // until the consumer releases the chunk.
    chunks_->update(index, [&](ChunkEntry& entry) {
      if (!entry.state.is<ChunkState::Pending>()) return;
      entry.state = ChunkState{ChunkState::Downloading{}};
      entry.permit = std::move(permit);
      claimed = true;
    });
    // Not claimed: the chunk left Pending meanwhile, so this pass ends.
    if (!claimed) return;
    ++next_download_index_;
    try {
      logging::debug(fmt::format("Scheduling download for chunk {}: chunks_in_memory={}/{}, consumer_at={}", index,
                                 chunks_in_memory(), max_chunks_in_memory_, consumer_index_.load()));
      spawn_download(index);
    } KERNEL_CATCH_ALL {
      // Nothing was started for the chunk: it waits for a pass again.
      chunks_->update(index, [](ChunkEntry& entry) {
        entry.state = ChunkState{ChunkState::Pending{}};
        entry.permit.reset();
      });
      --next_download_index_;
      throw;
    }
  }
}

void StreamingMorvelkastProvider::spawn_download(std::int64_t index) {
  // The task's place first: the consumer finds every task that was spawned.
  {
    std::lock_guard lock(tasks_mutex_);
    // An empty place is reserved before the spawn, so the consumer's lookup in settle_ended_tasks
    // can find the task once it exists.
    download_tasks_.try_emplace(index);
  }
  try {
    util::runtime::fault_points::pass(util::runtime::fault_points::Point::DownloadSpawn);
    // The context holds shared pointers and a stop token but no reference to the provider.
    DownloadCtx ctx{tuning_.retry_delay,        tuning_.download_deadline, downloader_,
                    link_fetcher_,              chunks_,                   refresh_gate_,
                    cancel_.get_token(),        metrics_,                  statement_id_,
                    tuning_.max_download_attempts, runtime_};
    auto chunks = chunks_;
    auto notify = chunk_notify_;
    std::uint64_t merge_target_rows = tuning_.merge_target_rows;
    // Holds no reference to the provider: dropping the reader cancels it. A
    // task that ends without settling its chunk (never run, or failed) is
    // settled by the consumer (see settle_ended_tasks).
    auto task = runtime_.spawn(
        [ctx = std::move(ctx), chunks, notify, index, merge_target_rows](std::stop_token stop) mutable {
          EitherStop either(std::move(stop), ctx.cancel);
          // The download sees both the task's own stop and the provider's cancellation through one
          // token.
          ctx.cancel = either.token();
          // A placeholder error, always overwritten before it is read.
          Result<RecordBatches> outcome = Err(Error::internal());
          try {
            outcome = download_chunk_with_retry(ctx, index);
          } KERNEL_CATCH_ALL {
            outcome = Err(
                util::runtime::fault_error(std::current_exception(), fmt::format("downloading chunk {}", index)));
          }
          // A failed download marks the chunk Errored, a failed merge marks it Failed, and a
          // success stores the batches and marks it Ready.
          if (!outcome) {
            Error error = std::move(outcome).error();
            log_failure(ctx.cancel, fmt::format("Failed to download chunk {}: {}", index, error.to_string()));
            chunks->update(index, [&](ChunkEntry& entry) {
              entry.error = error.to_string();
              entry.state = ChunkState{ChunkState::Errored{std::move(error)}};
            });
          } else if (auto merged = merge_target_rows > 0
                                       ? merge_batches_to_target(std::move(*outcome), merge_target_rows)
                                       : std::move(outcome);
                     !merged) {
            logging::error(fmt::format("Failed to merge batches for chunk {}: {}", index, merged.error().to_string()));
            chunks->update(index, [&](ChunkEntry& entry) {
              entry.state = ChunkState{ChunkState::Failed{merged.error().to_string()}};
            });
          } else {
            chunks->update(index, [&](ChunkEntry& entry) {
              entry.batches = std::move(*merged);
              entry.state = ChunkState{ChunkState::Ready{}};
            });
          }
          // Notified after the state is set, so a woken consumer sees the new state.
          notify->notify_all();
        },
        [notify] { notify->notify_all(); });
    std::lock_guard lock(tasks_mutex_);
    // Gone when the task settled its chunk and the consumer took it already.
    if (auto place = download_tasks_.find(index); place != download_tasks_.end()) place->second = std::move(task);
  } KERNEL_CATCH_ALL {
    std::lock_guard lock(tasks_mutex_);
    download_tasks_.erase(index);
    throw;
  }
}

void StreamingMorvelkastProvider::set_terminal_error(Error error) {
  {
    std::lock_guard lock(terminal_error_mutex_);
    // The first terminal error wins and later ones are dropped, but every call still wakes the
    // waiters.
    if (!terminal_error_) {
      log_failure(cancel_.get_token(),
                  fmt::format("Morvelkast provider entering terminal error state: {}", error.to_string()));
      terminal_error_ = std::move(error);
    }
  }
  chunk_notify_->notify_all();
}

std::optional<Error> StreamingMorvelkastProvider::terminal_error() const {
  std::lock_guard lock(terminal_error_mutex_);
  // A scheduling pass that threw while setting its error leaves only passes_failed_, reported here
  // as out-of-memory.
  if (!terminal_error_ && passes_failed_) return util::runtime::out_of_memory("scheduling downloads");
  return terminal_error_;
}

void StreamingMorvelkastProvider::settle_ended_tasks(std::int64_t index) {
  // Handles are moved out under the lock and joined after it is released, so joining never blocks
  // with tasks_mutex_ held.
  util::runtime::JoinHandle<void> initial;
  util::runtime::JoinHandle<void> download;
  {
    // What the consumer waits for must not wait for a thread that waiting readers hold.
    std::lock_guard lock(tasks_mutex_);
    if (initial_task_.valid()) {
      initial_task_.expedite();
      if (initial_task_.is_finished()) initial = std::move(initial_task_);
    }
    if (auto place = download_tasks_.find(index); place != download_tasks_.end() && place->second.valid()) {
      place->second.expedite();
      if (place->second.is_finished()) download = std::move(place->second);
    }
  }
  // A failed initial task (cancelled, refused or thrown) ends the result.
  if (initial.valid()) {
    if (auto joined = initial.get(); !joined)
      set_terminal_error(unfinished_task_error(joined, operation_cancelled(), "starting the result's downloads"));
  }
  if (download.valid()) {
    // The task set its chunk's outcome before it ended, unless it never ran or failed.
    auto joined = download.get();
    chunks_->update(index, [&](ChunkEntry& entry) {
      // Only a chunk the task left Downloading or Retrying is settled here. A chunk the task
      // already set to Ready, Errored or Failed keeps its state.
      if (!entry.state.is<ChunkState::Downloading>() && !entry.state.is<ChunkState::Retrying>()) return;
      Error error = unfinished_task_error(joined, Error::invalid_argument().message("Download cancelled"),
                                          fmt::format("downloading chunk {}", index));
      entry.error = error.to_string();
      entry.state = ChunkState{ChunkState::Errored{std::move(error)}};
    });
  }
}

std::shared_ptr<arrow::RecordBatch> StreamingMorvelkastProvider::pop_batch() {
  std::shared_ptr<arrow::RecordBatch> batch;
  {
    std::lock_guard lock(current_batches_mutex_);
    if (current_batches_.empty()) return nullptr;
    batch = std::move(current_batches_.front());
    current_batches_.pop_front();
  }
  std::lock_guard lock(schema_mutex_);
  // The first popped batch sets the schema when get_schema has not set it.
  if (!schema_) schema_ = batch->schema();
  return batch;
}

Status StreamingMorvelkastProvider::wait_for_chunk(std::int64_t index, std::stop_token stop) {
  // The wait is re-armed after each interval, so ended tasks are settled even if no notification
  // comes.
  auto interval = std::chrono::duration_cast<Clock::duration>(tuning_.chunk_wait_interval.value_or(kDefaultChunkWait));
  while (true) {
    std::uint64_t seen = chunk_notify_->generation();  // before the checks, so no signal is missed
    settle_ended_tasks(index);
    if (stop.stop_requested() || cancel_.stop_requested()) return Err(operation_cancelled());
    std::optional<Status> outcome;
    bool pending = false;
    // Ready, Errored and Failed end the wait. Downloading and Retrying keep waiting; only Pending
    // is flagged for the terminal-error check.
    bool present = chunks_->inspect(index, [&](const ChunkEntry& entry) {
      const auto& state = entry.state.value;
      if (std::holds_alternative<ChunkState::Ready>(state)) outcome = Status{};
      else if (auto* errored = std::get_if<ChunkState::Errored>(&state)) outcome = Err(errored->error.clone());
      else if (auto* failed = std::get_if<ChunkState::Failed>(&state))
        outcome = Err(Error::internal().message(failed->message));
      else pending = std::holds_alternative<ChunkState::Pending>(state);
    });
    if (outcome) return std::move(*outcome);
    // A Pending chunk with a terminal error will never be scheduled.
    if (pending) {
      // No pass will take it up once the result has ended.
      if (auto error = terminal_error()) return Err(std::move(*error));
    }
    // No entry at all: past the known end it is reported as unavailable, and after a terminal
    // error it never will appear.
    if (!present) {
      if (end_of_stream_ && !below_total(index))
        return Err(Error::invalid_argument().format("Chunk {} not available", index));
      if (auto error = terminal_error()) return Err(std::move(*error));
    }
    // False means the deadline passed or the stop was requested. Only the stop ends the wait; a
    // timeout just rechecks.
    if (!chunk_notify_->wait(seen, stop, util::time::saturating_add(Clock::now(), interval))) {
      if (stop.stop_requested()) return Err(operation_cancelled());
      logging::debug(fmt::format("Timeout waiting for chunk {}, continuing...", index));
    }
  }
}

Result<std::shared_ptr<arrow::RecordBatch>> StreamingMorvelkastProvider::next_batch(std::stop_token caller_stop) {
  // Set by an earlier read that threw part-way. Every later read fails, with the terminal error
  // when one is set.
  if (consumer_failed_) {
    if (auto error = terminal_error()) return Err(std::move(*error));
    return Err(util::runtime::out_of_memory("reading the result"));
  }
  try {
    return take_next_batch(std::move(caller_stop));
  } KERNEL_CATCH_ALL {
    // Memory refused part-way through taking a chunk: what was taken may be
    // lost, so no later read goes on from here.
    consumer_failed_ = true;
    Error error = util::runtime::fault_error(std::current_exception(), "reading the result");
    set_terminal_error(error);
    return Err(std::move(error));
  }
}

Result<std::shared_ptr<arrow::RecordBatch>> StreamingMorvelkastProvider::take_next_batch(std::stop_token caller_stop) {
  EitherStop either(std::move(caller_stop), cancel_.get_token());
  std::stop_token stop = either.token();
  while (true) {
    if (stop.stop_requested()) return Err(operation_cancelled());
    // Batches already queued from a released chunk are handed out before another chunk is waited
    // for.
    if (auto batch = pop_batch()) return batch;
    std::int64_t index = consumer_index_;
    // The listing has ended and the chunk is missing: either the result is over or the listing has
    // a hole.
    if (end_of_stream_ && !chunks_->contains(index)) {
      if (auto error = terminal_error()) return Err(std::move(*error));  // a missing chunk is no end
      // No total, or the index has reached it: the result is complete and a null batch signals the
      // end.
      if (!below_total(index)) {
        logging::debug(fmt::format("End of stream reached at chunk {}", index));
        return std::shared_ptr<arrow::RecordBatch>();
      }
      // A hole below the manifest's total: a scheduling pass asks for its link
      // again, and either finds it or ends the result. The pass may still be
      // under way on another thread; this call makes sure one comes.
      schedule_downloads(stop);
    } else if (cut_short_.exchange(false)) {
      schedule_downloads(stop);
    }
    KERNEL_RETURN_NOT_OK(wait_for_chunk(index, stop));
    // The chunk and its task's place are removed together so the map does not grow with released
    // chunks.
    auto entry = chunks_->remove(index);
    {
      std::lock_guard lock(tasks_mutex_);
      download_tasks_.erase(index);
    }
    // No entry after a successful wait; the code after the loop reports the end, the terminal
    // error or a not-found error.
    if (!entry) break;
    // A chunk out of place ends the result for every later read.
    if (auto placed = check_released_chunk(index, *entry); !placed) {
      set_terminal_error(placed.error());
      return Err(std::move(placed).error());
    }
    if (entry->batches) {
      std::lock_guard lock(current_batches_mutex_);
      for (auto& batch : *entry->batches) current_batches_.push_back(std::move(batch));
    }
    // The permit is freed only after the batches are queued, and the pass that follows can use it
    // for a further chunk.
    entry->permit.reset();
    ++consumer_index_;
    metrics_->chunks_iterated += 1;
    logging::debug(fmt::format("Released chunk {}: chunks_in_memory={}/{}, consumer advancing to {}", index,
                               chunks_in_memory(), max_chunks_in_memory_, index + 1));
    schedule_downloads(stop);
    if (auto batch = pop_batch()) return batch;
    // A chunk without batches does not end the result: go on with the next one.
  }
  // A null batch signals the end of the result.
  if (end_of_stream_) return std::shared_ptr<arrow::RecordBatch>();
  if (auto error = terminal_error()) return Err(std::move(*error));
  return Err(Error::invalid_argument().format("Chunk {} not found after wait", consumer_index_.load()));
}

Status StreamingMorvelkastProvider::check_released_chunk(std::int64_t index, const ChunkEntry& entry) {
  // A chunk without a link has no place to check.
  if (!entry.link) return {};
  // The running row total is checked against the link's chunk index and row offset before this
  // chunk's rows are added.
  KERNEL_RETURN_NOT_OK(
      check_chunk_place(index, rows_released_, entry.link->chunk_index, entry.link->row_offset, "its link"));
  // Example: after chunks of 100 and 250 rows, rows_released_ is 350 when the third chunk is
  // checked.
  if (entry.batches) rows_released_ += total_rows(*entry.batches);
  return {};
}

Result<std::shared_ptr<arrow::Schema>> StreamingMorvelkastProvider::get_schema(std::stop_token caller_stop) {
  {
    std::lock_guard lock(schema_mutex_);
    if (schema_) return schema_;
  }
  EitherStop either(std::move(caller_stop), cancel_.get_token());
  std::stop_token stop = either.token();
  auto unknown = [] { return Err(Error::invalid_argument().message("Unable to determine schema")); };
  // Once the consumer is past chunk 0 without any batch having set the schema, chunk 0 had no
  // batches and is gone.
  if (consumer_index_ > 0) return unknown();  // chunk 0 is gone and gave no batch
  // Makes sure chunk 0 is scheduled before waiting on it.
  schedule_downloads(stop);
  KERNEL_RETURN_NOT_OK(wait_for_chunk(0, stop));
  std::shared_ptr<arrow::Schema> schema;
  // Only inspected, not removed, so chunk 0's batches stay for next_batch.
  chunks_->inspect(0, [&](const ChunkEntry& entry) {
    if (entry.batches && !entry.batches->empty()) schema = entry.batches->front()->schema();
  });
  if (!schema) return unknown();
  std::lock_guard lock(schema_mutex_);
  // pop_batch may have set the schema meanwhile; the first value set is kept.
  if (!schema_) schema_ = schema;
  return schema_;
}

}  // namespace reader::morvelkast::streaming_provider
