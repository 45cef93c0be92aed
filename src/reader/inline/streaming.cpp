#include "reader/inline/streaming.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <utility>

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "client/transport/transport.hpp"
#include "logging/log.hpp"
#include "reader/morvelkast/arrow_parser.hpp"
#include "reader/row_count_check.hpp"
#include "util/text.hpp"

namespace reader::inline_::streaming {

namespace {

using kernel_error::Error;

constexpr std::string_view kSpanTarget = "selvandrix_sql_kernel::reader::inline::streaming";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

Result<morvelkast::arrow_parser::RecordBatches> decode(std::vector<std::uint8_t> bytes, bool lz4_compressed) {
  return morvelkast::arrow_parser::parse_arrow_ipc(arrow::Buffer::FromVector(std::move(bytes)), lz4_compressed);
}

}  // namespace

void TransportChunkSource::fmt(std::string& out) const { transport_->fmt(out); }

Result<client::transport::InlineChunkFetchResult> TransportChunkSource::get_inline_chunk(std::string_view statement_id,
                                                                                         std::int64_t chunk_index,
                                                                                         std::int64_t row_offset,
                                                                                         std::stop_token stop) {
  return transport_->get_inline_chunk(statement_id, chunk_index, row_offset, std::move(stop));
}

std::size_t channel_capacity(std::size_t inline_max_chunks_in_memory) {
  return std::max<std::size_t>(1, inline_max_chunks_in_memory == 0 ? 0 : inline_max_chunks_in_memory - 1);
}

// The chunks after the first, requested and decoded strictly in order: by a
// background task while there is room ahead of the consumer, else by the
// consumer itself when the task it would wait for has no thread yet. However
// the task ends (its chunks stored, an exception, never run), the consumer
// waiting for it is woken with that outcome.
class Prefetch : public std::enable_shared_from_this<Prefetch> {
 public:
  Prefetch(std::string statement_id, std::shared_ptr<InlineChunkSource> source, std::int64_t next_chunk_index,
           std::int64_t next_row_offset, bool lz4_compressed, std::size_t ahead,
           std::map<std::int64_t, std::int64_t> manifest_chunk_rows, util::runtime::Handle runtime)
      : statement_id_(std::move(statement_id)),
        source_(std::move(source)),
        lz4_compressed_(lz4_compressed),
        ahead_(ahead),
        manifest_chunk_rows_(std::move(manifest_chunk_rows)),
        runtime_(std::move(runtime)),
        next_chunk_index_(next_chunk_index),
        next_row_offset_(next_row_offset) {}

  void start() {
    std::unique_lock lock(mutex_);
    resume(lock);
  }

  // Stops the background fetch without waiting for it.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    if (task_.valid()) task_.request_stop();
  }

  // The next chunk or its error; nothing at the end of the result. A stop
  // request gives a Cancelled error and takes nothing. Once memory was
  // refused to the fetch, every later call gives that error.
  Result<std::optional<ChunkResult>> take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!ready_.empty()) {
        ChunkResult chunk = std::move(ready_.front());
        ready_.pop_front();
        resume(lock);
        return std::optional<ChunkResult>(std::move(chunk));
      }
      if (fault_) return std::optional<ChunkResult>(Err(util::runtime::fault_error(fault_, kFetching)));
      if (!next_chunk_index_) return std::optional<ChunkResult>();
      if (stop.stop_requested()) return Err(read_cancelled());
      if (fetching_) {
        if (!task_.valid() || !task_.cancel_if_pending()) {
          util::runtime::condition_wait(changed_, lock, stop, [&] { return !ready_.empty() || !fetching_; });
          continue;
        }
        fetching_ = false;  // still queued: fetched here and now instead
      }
      if (unrun_) {
        // The last task never started its fetch. Refused a thread or memory,
        // it leaves the fetch to the consumer; failed before its work, or
        // cancelled, it ends the result.
        unrun_ = false;
        auto joined = task_.valid() ? std::exchange(task_, {}).get() : util::runtime::JoinResult<void>{};
        if (!joined && joined.error().is_fault()) {
          fail_locked(joined.error().fault);
          continue;
        }
        if (!joined && joined.error().is_cancelled()) {
          next_chunk_index_.reset();
          return std::optional<ChunkResult>(
              Err(Error::internal().message("inline prefetch stopped before the end of the result")));
        }
      }
      fetching_ = true;
      ++generation_;  // an earlier task that never ran no longer speaks for the fetch
      std::int64_t index = *next_chunk_index_;
      std::int64_t row_offset = next_row_offset_;
      lock.unlock();
      std::optional<Fetched> fetched;
      std::exception_ptr fault;
      try {
        fetched.emplace(fetch(index, row_offset, stop));
      } KERNEL_CATCH_ALL {
        fault = std::current_exception();
      }
      lock.lock();
      fetching_ = false;
      if (stop.stop_requested()) return Err(read_cancelled());
      if (fault) fail_locked(fault);
      else store_locked(std::move(*fetched));
    }
  }

 private:
  struct Fetched {
    ChunkResult chunk;
    std::optional<std::int64_t> next_chunk_index;  // none after the last chunk and after an error
    std::int64_t next_row_offset = 0;
  };

  static constexpr std::string_view kFetching = "fetching an inline chunk";

  static Error read_cancelled() {
    return Error::new_(kernel_error::ErrorCode::Cancelled).message("inline result read cancelled");
  }

  // Requests and decodes one chunk. After a stop request its outcome means nothing.
  Fetched fetch(std::int64_t index, std::int64_t row_offset, std::stop_token stop) const {
    util::runtime::fault_points::pass(util::runtime::fault_points::Point::InlineFetch);
    auto failed = [](Error error) { return Fetched{Err(std::move(error)), std::nullopt, 0}; };
    auto answer = fetch_asked_chunk(index, row_offset, stop);
    if (stop.stop_requested()) return failed(read_cancelled());
    if (!answer) {
      logging::error(fmt::format("inline prefetch: get_inline_chunk(chunk={}, row_offset={}) failed: {}", index,
                                 row_offset, answer.error()));
      return failed(std::move(answer).error());
    }
    auto& chunk = *answer;
    // Checked before decoding: a chunk that does not advance would be requested forever.
    if (chunk.next_chunk_index && *chunk.next_chunk_index <= chunk.chunk_index) {
      auto error = Error::data_loss().format(
          "Server returned non-monotonic next_chunk_index: chunk={} next_chunk_index={}; refusing to spin",
          chunk.chunk_index, *chunk.next_chunk_index);
      logging::error(fmt::format("inline prefetch: {}", error));
      return failed(std::move(error));
    }
    std::size_t bytes = chunk.data.size();
    auto batches = decode(std::move(chunk.data), lz4_compressed_);
    if (!batches) {
      logging::error(fmt::format("inline prefetch: parse_arrow_ipc(chunk={}, bytes={}) failed: {}", index, bytes,
                                 batches.error()));
      return failed(std::move(batches).error());
    }
    if (auto counted = check_chunk_rows(*batches, chunk.chunk_index,
                                        {{chunk.row_count, "it"},
                                         {manifest_entry_rows(manifest_chunk_rows_, chunk.chunk_index), "it"}});
        !counted) {
      logging::error(fmt::format("inline prefetch: {}", counted.error()));
      return failed(std::move(counted).error());
    }
    logging::debug(fmt::format("inline prefetch: pushed chunk {} ({} batches); next_chunk_index={}", chunk.chunk_index,
                               batches->size(), util::text::debug_optional(chunk.next_chunk_index)));
    if (!chunk.next_chunk_index)
      logging::debug(fmt::format("inline prefetch: end-of-stream after chunk {}; closing channel", chunk.chunk_index));
    return Fetched{InlineChunkEntry{std::move(*batches), chunk.chunk_index}, chunk.next_chunk_index,
                   saturating_add(chunk.row_offset, chunk.row_count)};
  }

  // The answer for the chunk asked for, starting at the offset asked for. An
  // answer for another chunk or offset may be a stale one: it is asked for
  // once more, and a second such answer is DataLoss.
  Result<client::transport::InlineChunkFetchResult> fetch_asked_chunk(std::int64_t index, std::int64_t row_offset,
                                                                      std::stop_token stop) const {
    for (int attempt = 1;; ++attempt) {
      auto answer = source_->get_inline_chunk(statement_id_, index, row_offset, stop);
      if (!answer) return answer;
      auto placed = check_chunk_place(index, row_offset, answer->chunk_index, answer->row_offset, "its answer");
      if (placed) return answer;
      if (attempt == 2 || stop.stop_requested()) return Err(std::move(placed).error());
      logging::warn(fmt::format("inline prefetch: {}; asking once more", placed.error()));
    }
  }

  // Memory refused while storing ends the result like a fetch that threw.
  void store_locked(Fetched fetched) {
    try {
      ready_.push_back(std::move(fetched.chunk));
    } KERNEL_CATCH_ALL {
      fail_locked(std::current_exception());
      return;
    }
    next_chunk_index_ = fetched.next_chunk_index;
    next_row_offset_ = fetched.next_row_offset;
    changed_.notify_all();
  }

  // Ends the result after the chunks already fetched: what the fetch threw
  // (memory refused, mostly) is the error of every later read.
  void fail_locked(std::exception_ptr fault) noexcept {
    fault_ = std::move(fault);
    next_chunk_index_.reset();
    changed_.notify_all();
  }

  // Starts the background task when there is room ahead and nothing fetches
  // (nor waits for the consumer to look at a task that never ran). Spawned
  // with the lock let go: a task refused at once gives its fetch back on
  // this thread.
  void resume(std::unique_lock<std::mutex>& lock) {
    if (released_ || fetching_ || unrun_ || !next_chunk_index_ || ready_.size() >= ahead_) return;
    fetching_ = true;
    std::uint64_t generation = ++generation_;
    task_ = {};
    lock.unlock();
    util::runtime::JoinHandle<void> task;
    try {
      // The blocking pool: the task waits on the network. It never waits for the consumer.
      task = runtime_.spawn_blocking(
          [self = shared_from_this(),
           unless_run = util::runtime::UnlessRun([self = shared_from_this(), generation] { self->task_gone(generation); })](
              std::stop_token stop) mutable {
            unless_run.ran();
            self->run(stop);
          });
    } KERNEL_CATCH_ALL {
      // No memory for the task: its fetch is given back, and the consumer fetches.
    }
    lock.lock();
    task_ = std::move(task);
  }

  // The task of `generation` went without running: its fetch is given back
  // (unless the consumer took it over), for the consumer to look at why.
  void task_gone(std::uint64_t generation) noexcept {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !fetching_) return;
    fetching_ = false;
    unrun_ = true;
    changed_.notify_all();
  }

  // Fetches while there is room ahead; a stop request means the reader was
  // released (or the run time shut down): the task then ends without a word.
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    try {
      while (!released_ && !stop.stop_requested()) {
        std::int64_t index = *next_chunk_index_;
        std::int64_t row_offset = next_row_offset_;
        lock.unlock();
        Fetched fetched = fetch(index, row_offset, stop);
        lock.lock();
        if (stop.stop_requested()) break;
        store_locked(std::move(fetched));
        if (!next_chunk_index_ || ready_.size() >= ahead_) break;
      }
    } KERNEL_CATCH_ALL {
      if (!lock.owns_lock()) lock.lock();
      fail_locked(std::current_exception());
    }
    fetching_ = false;
    changed_.notify_all();
  }

  const std::string statement_id_;
  const std::shared_ptr<InlineChunkSource> source_;
  const bool lz4_compressed_;
  const std::size_t ahead_;
  const std::map<std::int64_t, std::int64_t> manifest_chunk_rows_;
  const util::runtime::Handle runtime_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<ChunkResult> ready_;  // fetched, in order, for the consumer
  std::optional<std::int64_t> next_chunk_index_;  // none once the last chunk or an error is in
  std::int64_t next_row_offset_;
  std::exception_ptr fault_;  // what a fetch threw: the result ends after `ready_`
  bool fetching_ = false;  // by the task (queued or running) or by the consumer
  bool unrun_ = false;     // the last task ended without starting its fetch
  bool released_ = false;
  std::uint64_t generation_ = 0;  // of the last fetch claimed, by a task or the consumer
  util::runtime::JoinHandle<void> task_;  // the last task started
};

Result<std::shared_ptr<InlineStreamingProvider>> InlineStreamingProvider::new_(
    std::shared_ptr<InlineChunkSource> source, std::string statement_id, std::vector<std::uint8_t> first_attachment,
    std::int64_t first_chunk_index, std::int64_t first_row_offset, std::int64_t first_row_count,
    std::optional<std::int64_t> next_chunk_index, bool lz4_compressed, std::size_t inline_max_chunks_in_memory,
    std::shared_ptr<arrow::Schema> fallback_schema, const util::runtime::Handle& runtime,
    std::map<std::int64_t, std::int64_t> manifest_chunk_rows) {
  KERNEL_ASSIGN_OR_RETURN(auto first, decode(std::move(first_attachment), lz4_compressed));
  KERNEL_RETURN_NOT_OK(check_chunk_rows(
      first, first_chunk_index,
      {{first_row_count, "it"}, {manifest_entry_rows(manifest_chunk_rows, first_chunk_index), "it"}}));
  auto schema = first.empty() ? std::move(fallback_schema) : first.front()->schema();

  std::shared_ptr<Prefetch> prefetch;
  if (next_chunk_index) {
    // The queue, and one chunk more: the one fetched while the queue was full.
    prefetch = std::make_shared<Prefetch>(std::move(statement_id), std::move(source), *next_chunk_index,
                                          saturating_add(first_row_offset, first_row_count), lz4_compressed,
                                          channel_capacity(inline_max_chunks_in_memory) + 1,
                                          std::move(manifest_chunk_rows), runtime);
    prefetch->start();
  }
  return std::shared_ptr<InlineStreamingProvider>(new InlineStreamingProvider(
      ConsumerState{InlineChunkEntry{std::move(first), first_chunk_index}, 0, std::nullopt, false},
      std::move(prefetch), std::move(schema)));
}

InlineStreamingProvider::~InlineStreamingProvider() {
  // Never waits: the task sees the stop at its request and ends.
  if (prefetch_) prefetch_->release();
}

Result<std::shared_ptr<arrow::RecordBatch>> InlineStreamingProvider::next_batch(std::stop_token stop) {
  logging::Span span(logging::Level::Info, kSpanTarget, "inline_stream.next_batch");
  logging::SpanGuard entered(span);
  std::lock_guard lock(state_mutex_);
  auto& s = state_;
  for (;;) {
    if (s.current) {
      if (s.position < s.current->batches.size()) return s.current->batches[s.position++];
      logging::debug(
          fmt::format("Drained inline chunk {} ({} batches)", s.current->chunk_index, s.current->batches.size()));
      s.current.reset();
      s.position = 0;
    }
    if (s.sticky_error) return Err(*s.sticky_error);
    if (s.ended) return nullptr;

    if (!prefetch_) {
      s.ended = true;
      return nullptr;
    }
    auto taken = prefetch_->take(stop);
    if (!taken) return Err(std::move(taken).error());  // cancelled: the stream stays where it was
    if (!*taken) {
      s.ended = true;
      return nullptr;
    }
    ChunkResult& chunk = **taken;
    if (!chunk) {
      s.sticky_error = std::move(chunk).error();  // kept before anything may throw
      return Err(*s.sticky_error);
    }
    s.current = std::move(*chunk);
  }
}

}  // namespace reader::inline_::streaming

namespace reader {

Result<std::shared_ptr<arrow::Schema>> InlineStreamingReader::schema(std::stop_token) {
  if (!schema_) {
    return Err(kernel_error::Error::invalid_argument().message("Schema not available for inline-Arrow streaming result"));
  }
  return schema_;
}

Result<std::shared_ptr<arrow::RecordBatch>> InlineStreamingReader::next_batch(std::stop_token stop) {
  return provider_->next_batch(std::move(stop));
}

}  // namespace reader
