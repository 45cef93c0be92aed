#pragma once
// The one decoder of result chunks: an Arrow IPC stream, optionally
// compressed as LZ4 frames laid end to end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include "util/result.hpp"

struct LZ4F_dctx_s;

namespace reader::morvelkast::arrow_parser {

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Every record batch of the stream in order, each fully validated. Uncompressed
// batches reference `data` without a copy (wrap owned bytes with
// arrow::Buffer::FromVector or FromString). LZ4 input is decompressed as the
// stream is read, never whole. Decoded buffers come from chunk_memory_pool().
// A chunk that decodes to more than client::http::kMaxDecodedChunkBytes (LZ4
// frames and Arrow's own compressed buffers undone) fails with
// ResourceExhausted as soon as it passes that size; so does a decode whose
// memory the system refuses (LZ4's own memory included).
Result<RecordBatches> parse_arrow_ipc(std::shared_ptr<arrow::Buffer> data, bool lz4_compressed);

// As above, for a body the caller gives up.
Result<RecordBatches> parse_arrow_ipc(std::string body, bool lz4_compressed);

// A decoding error of chunk `chunk_index` as its result reports it: the chunk
// that passes its cap or is refused memory (ResourceExhausted) is named,
// "could not read chunk 3: ..."; other errors stay as they are.
kernel_error::Error chunk_error(kernel_error::Error error, std::int64_t chunk_index);

namespace detail {
// LZ4 frames laid end to end (empty ones too), turned back into their bytes
// a step at a time.
class Lz4Frames {
 public:
  Lz4Frames() = default;
  ~Lz4Frames();
  Lz4Frames(const Lz4Frames&) = delete;
  Lz4Frames& operator=(const Lz4Frames&) = delete;

  // Decompresses from `in` into `out` as far as either reaches; `in_size` and
  // `out_size` become the bytes used and written.
  arrow::Status step(std::uint8_t* out, std::size_t& out_size, const std::uint8_t* in, std::size_t& in_size);
  // True while the last frame begun is not complete.
  bool inside_frame() const { return inside_frame_; }

 private:
  ::LZ4F_dctx_s* context_ = nullptr;
  bool inside_frame_ = false;
};
}  // namespace detail

// LZ4 frames laid end to end, decompressed as their bytes arrive into one
// buffer from chunk_memory_pool(), so that no compressed body is ever held:
// finish() then reads the batches out of that buffer without a copy.
class Lz4StreamDecoder {
 public:
  // `compressed_size`, when known, sizes the first reservation of the output:
  // decompressed data is rarely smaller than its LZ4 form.
  explicit Lz4StreamDecoder(std::int64_t compressed_size = 0) : first_capacity_(compressed_size) {}
  Lz4StreamDecoder(const Lz4StreamDecoder&) = delete;
  Lz4StreamDecoder& operator=(const Lz4StreamDecoder&) = delete;

  // False once the bytes cannot be decompressed or decode to more than
  // client::http::kMaxDecodedChunkBytes (finish() says why).
  bool feed(std::string_view bytes);
  bool failed() const { return !error_.ok() || refused_; }
  // Every record batch of the decompressed stream in order, each fully validated.
  Result<RecordBatches> finish();

 private:
  bool feed_bytes(std::string_view bytes);
  Result<RecordBatches> finish_batches();

  detail::Lz4Frames frames_;
  std::shared_ptr<arrow::ResizableBuffer> out_;
  std::int64_t first_capacity_;
  std::int64_t produced_ = 0;
  arrow::Status error_;
  bool refused_ = false;  // memory refused where no error could be made
};

}  // namespace reader::morvelkast::arrow_parser
