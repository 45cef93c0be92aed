#include "reader/inline/streaming.hpp"

#include <algorithm>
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

// Requests, decodes and queues the chunks after the first, strictly in order.
struct PrefetchTask {
  std::string statement_id;
  std::shared_ptr<InlineChunkSource> source;
  util::runtime::Sender<ChunkResult> sender;
  std::int64_t next_chunk_index = 0;
  std::int64_t next_row_offset = 0;
  bool lz4_compressed = false;
  std::shared_ptr<std::atomic<bool>> finished;
  std::map<std::int64_t, std::int64_t> manifest_chunk_rows;

  // A stop request means the provider was released (or the run time shut
  // down): the task then ends without a word, as if it had been aborted.
  void run(std::stop_token stop) {
    for (;;) {
      auto answer = fetch_asked_chunk(stop);
      if (stop.stop_requested()) return;
      if (!answer) {
        logging::error(fmt::format("inline prefetch: get_inline_chunk(chunk={}, row_offset={}) failed: {}",
                                   next_chunk_index, next_row_offset, answer.error()));
        return fail(std::move(answer).error(), stop);
      }
      auto& chunk = *answer;
      // Checked before decoding: a chunk that does not advance would be requested forever.
      if (chunk.next_chunk_index && *chunk.next_chunk_index <= chunk.chunk_index) {
        auto error = Error::data_loss().format(
            "Server returned non-monotonic next_chunk_index: chunk={} next_chunk_index={}; refusing to spin",
            chunk.chunk_index, *chunk.next_chunk_index);
        logging::error(fmt::format("inline prefetch: {}", error));
        return fail(std::move(error), stop);
      }
      std::size_t bytes = chunk.data.size();
      auto batches = decode(std::move(chunk.data), lz4_compressed);
      if (!batches) {
        logging::error(fmt::format("inline prefetch: parse_arrow_ipc(chunk={}, bytes={}) failed: {}", next_chunk_index,
                                   bytes, batches.error()));
        return fail(std::move(batches).error(), stop);
      }
      if (auto counted = check_chunk_rows(*batches, chunk.chunk_index,
                                          {{chunk.row_count, "it"},
                                           {manifest_entry_rows(manifest_chunk_rows, chunk.chunk_index), "it"}});
          !counted) {
        logging::error(fmt::format("inline prefetch: {}", counted.error()));
        return fail(std::move(counted).error(), stop);
      }
      std::size_t count = batches->size();
      if (!sender.send(InlineChunkEntry{std::move(*batches), chunk.chunk_index}, stop)) {
        if (!stop.stop_requested()) {
          logging::debug(fmt::format("inline prefetch: consumer dropped while sending chunk {}; task exiting",
                                     chunk.chunk_index));
        }
        return;
      }
      logging::debug(fmt::format("inline prefetch: pushed chunk {} ({} batches); next_chunk_index={}",
                                 chunk.chunk_index, count, util::text::debug_optional(chunk.next_chunk_index)));
      if (!chunk.next_chunk_index) {
        logging::debug(
            fmt::format("inline prefetch: end-of-stream after chunk {}; closing channel", chunk.chunk_index));
        finished->store(true);
        return;  // dropping the sender closes the channel
      }
      next_chunk_index = *chunk.next_chunk_index;
      next_row_offset = saturating_add(chunk.row_offset, chunk.row_count);
    }
  }

  // The answer for the chunk asked for, starting at the offset asked for. An
  // answer for another chunk or offset may be a stale one: it is asked for
  // once more, and a second such answer is DataLoss.
  Result<client::transport::InlineChunkFetchResult> fetch_asked_chunk(std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
      auto answer = source->get_inline_chunk(statement_id, next_chunk_index, next_row_offset, stop);
      if (!answer) return answer;
      auto placed =
          check_chunk_place(next_chunk_index, next_row_offset, answer->chunk_index, answer->row_offset, "its answer");
      if (placed) return answer;
      if (attempt == 2 || stop.stop_requested()) return Err(std::move(placed).error());
      logging::warn(fmt::format("inline prefetch: {}; asking once more", placed.error()));
    }
  }

  // Queues `error` behind the chunks already sent; the task ends after it.
  void fail(Error error, std::stop_token stop) {
    if (sender.send(Err(std::move(error)), stop)) finished->store(true);
  }
};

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

  auto [sender, receiver] = util::runtime::channel<ChunkResult>(channel_capacity(inline_max_chunks_in_memory));
  // Without a next chunk there is no task: the channel closes below, as a finished task's would.
  auto finished = std::make_shared<std::atomic<bool>>(!next_chunk_index.has_value());
  std::shared_ptr<InlineStreamingProvider> provider(new InlineStreamingProvider(
      ConsumerState{InlineChunkEntry{std::move(first), first_chunk_index}, 0, std::nullopt, false, std::move(receiver),
                    finished},
      std::move(schema)));

  if (next_chunk_index) {
    PrefetchTask task{std::move(statement_id),
                      std::move(source),
                      std::move(sender),
                      *next_chunk_index,
                      saturating_add(first_row_offset, first_row_count),
                      lz4_compressed,
                      std::move(finished),
                      std::move(manifest_chunk_rows)};
    // The blocking pool: the task waits on the network and on a full channel
    // for as long as the consumer takes.
    provider->task_ = runtime.spawn_blocking([task = std::move(task)](std::stop_token stop) mutable { task.run(stop); });
  }
  return provider;
}

InlineStreamingProvider::~InlineStreamingProvider() {
  // Never waits: the task sees the stop at its request or its send and ends.
  if (task_.valid()) task_.request_stop();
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

    auto received = s.receiver.recv(stop);
    if (!received) {
      if (stop.stop_requested()) {
        return Err(Error::new_(kernel_error::ErrorCode::Cancelled).message("inline result read cancelled"));
      }
      if (!s.task_finished->load()) {
        // The task never ran or was cut short: ending here would lose rows silently.
        s.sticky_error = Error::internal().message("inline prefetch stopped before the end of the result");
        return Err(*s.sticky_error);
      }
      s.ended = true;
      return nullptr;
    }
    if (!*received) {
      s.sticky_error = received->error();
      return Err(std::move(*received).error());
    }
    s.current = std::move(**received);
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
