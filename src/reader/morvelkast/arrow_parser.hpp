#pragma once
// The one decoder of result chunks: an Arrow IPC stream, optionally
// compressed as LZ4 frames laid end to end.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "util/result.hpp"

struct LZ4F_dctx_s;

namespace reader::morvelkast::arrow_parser {

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Every record batch of the stream in order, each fully validated. Uncompressed
// batches reference `data` without a copy (wrap owned bytes with
// arrow::Buffer::FromVector or FromString). LZ4 input is decompressed as the
// stream is read, never whole. Decoded buffers come from chunk_memory_pool().
Result<RecordBatches> parse_arrow_ipc(std::shared_ptr<arrow::Buffer> data, bool lz4_compressed);

// As above, for a body the caller gives up. LZ4 input gives the memory of the
// bytes already decompressed back to the system as it goes, so that a chunk
// being decoded never holds its whole body and its whole batches at once.
Result<RecordBatches> parse_arrow_ipc(std::string body, bool lz4_compressed);

// LZ4 frames laid end to end, decompressed as their bytes arrive into one
// buffer from chunk_memory_pool(), so that no compressed body is ever held:
// finish() then reads the batches out of that buffer without a copy.
class Lz4StreamDecoder {
 public:
  // `compressed_size`, when known, sizes the first reservation of the output:
  // decompressed data is rarely smaller than its LZ4 form.
  explicit Lz4StreamDecoder(std::int64_t compressed_size = 0) : first_capacity_(compressed_size) {}
  ~Lz4StreamDecoder();
  Lz4StreamDecoder(const Lz4StreamDecoder&) = delete;
  Lz4StreamDecoder& operator=(const Lz4StreamDecoder&) = delete;

  // False once the bytes cannot be decompressed (finish() says why).
  bool feed(std::string_view bytes);
  bool failed() const { return error_.has_value(); }
  // Every record batch of the decompressed stream in order, each fully validated.
  Result<RecordBatches> finish();

 private:
  ::LZ4F_dctx_s* context_ = nullptr;
  std::shared_ptr<arrow::ResizableBuffer> out_;
  std::int64_t first_capacity_;
  std::int64_t produced_ = 0;
  bool inside_frame_ = false;
  std::optional<std::string> error_;
};

}  // namespace reader::morvelkast::arrow_parser
