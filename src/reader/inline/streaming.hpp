#pragma once
// Inline results continued over further chunk requests: the first chunk comes
// with the statement response, a background task requests, decodes and queues
// the following ones in order, a bounded number ahead of the consumer. The
// task ends when the queue is full and the consumer starts it again as it
// takes chunks, so a result nobody reads holds no thread; a consumer that
// finds the task still waiting for a thread fetches the chunk itself.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "client/transport/records.hpp"
#include "reader/result_reader.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace client::transport { class Transport; }

namespace reader::inline_::streaming {

// Where further inline chunks come from. Callable from any thread.
class InlineChunkSource {
 public:
  virtual ~InlineChunkSource() = default;
  // Appends the source's text form (for log lines) to `out`.
  virtual void fmt(std::string& out) const = 0;
  virtual Result<client::transport::InlineChunkFetchResult> get_inline_chunk(std::string_view statement_id,
                                                                             std::int64_t chunk_index,
                                                                             std::int64_t row_offset,
                                                                             std::stop_token stop) = 0;
};

// The source of a session: forwards to its transport, which it keeps alive.
class TransportChunkSource final : public InlineChunkSource {
 public:
  explicit TransportChunkSource(std::shared_ptr<client::transport::Transport> transport)
      : transport_(std::move(transport)) {}
  void fmt(std::string& out) const override;
  Result<client::transport::InlineChunkFetchResult> get_inline_chunk(std::string_view statement_id,
                                                                     std::int64_t chunk_index,
                                                                     std::int64_t row_offset,
                                                                     std::stop_token stop) override;

 private:
  std::shared_ptr<client::transport::Transport> transport_;
};

// One decoded chunk on its way from the task to the consumer.
struct InlineChunkEntry {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;  // in stream order, maybe none
  std::int64_t chunk_index = 0;                              // as the service reported it
};

using ChunkResult = Result<InlineChunkEntry>;

// Queue capacity for a bound of `inline_max_chunks_in_memory` chunks: the
// consumer's current chunk and the one being fetched count too.
std::size_t channel_capacity(std::size_t inline_max_chunks_in_memory);

class Prefetch;

class InlineStreamingProvider {
 public:
  // Decodes the first chunk and, when `next_chunk_index` is given, starts
  // the prefetch of the following ones on `runtime` at once. The schema is
  // the first batch's, else `fallback_schema` (may be null). A chunk holding
  // other than the rows its own answer or `manifest_chunk_rows` (the
  // manifest's entries, by chunk index) announces, or an answer for another
  // chunk or row offset than the one asked for, ends the result with DataLoss.
  static Result<std::shared_ptr<InlineStreamingProvider>> new_(
      std::shared_ptr<InlineChunkSource> source, std::string statement_id, std::vector<std::uint8_t> first_attachment,
      std::int64_t first_chunk_index, std::int64_t first_row_offset, std::int64_t first_row_count,
      std::optional<std::int64_t> next_chunk_index, bool lz4_compressed, std::size_t inline_max_chunks_in_memory,
      std::shared_ptr<arrow::Schema> fallback_schema, const util::runtime::Handle& runtime,
      std::map<std::int64_t, std::int64_t> manifest_chunk_rows = {});

  // Stops the prefetch without waiting for it.
  ~InlineStreamingProvider();
  InlineStreamingProvider(const InlineStreamingProvider&) = delete;
  InlineStreamingProvider& operator=(const InlineStreamingProvider&) = delete;

  // The next batch in order, or nullptr at the end. The first error of the
  // result is returned again on every later call. A stop request while
  // waiting gives a Cancelled error and leaves the stream where it was.
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {});

  // Null when neither the first chunk nor the fallback gave one.
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

 private:
  struct ConsumerState {
    std::optional<InlineChunkEntry> current;
    std::size_t position = 0;  // next batch of `current` to hand out
    std::optional<kernel_error::Error> sticky_error;
    bool ended = false;  // the last chunk was taken
  };

  InlineStreamingProvider(ConsumerState state, std::shared_ptr<Prefetch> prefetch,
                          std::shared_ptr<arrow::Schema> schema)
      : state_(std::move(state)), prefetch_(std::move(prefetch)), schema_(std::move(schema)) {}

  std::mutex state_mutex_;  // held for the whole of next_batch: callers are served in turn
  ConsumerState state_;
  std::shared_ptr<Prefetch> prefetch_;  // null when the first chunk is the last
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace reader::inline_::streaming

namespace reader {

class InlineStreamingReader final : public ResultReader {
 public:
  // `schema` is the provider's, taken by the factory.
  InlineStreamingReader(std::shared_ptr<inline_::streaming::InlineStreamingProvider> provider,
                        std::shared_ptr<arrow::Schema> schema)
      : provider_(std::move(provider)), schema_(std::move(schema)) {}

  // Fails with InvalidArgument when the result gave no schema.
  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;

 private:
  std::shared_ptr<inline_::streaming::InlineStreamingProvider> provider_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace reader
