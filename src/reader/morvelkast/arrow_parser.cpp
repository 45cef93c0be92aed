#include "reader/morvelkast/arrow_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>
#define LZ4F_STATIC_LINKING_ONLY  // the allocator and error codes
#include <lz4frame.h>

#include "client/http/request.hpp"
#include "reader/morvelkast/chunk_memory_pool.hpp"
#include "runtime/fault.hpp"

namespace reader::morvelkast::arrow_parser {

namespace {

constexpr auto kMaxDecoded = static_cast<std::int64_t>(client::http::kMaxDecodedChunkBytes);
// Decoding stops one byte past the cap: that byte shows the chunk passes it.
constexpr std::int64_t kDecodeLimit = kMaxDecoded + 1;

using chunk_memory_pool::decode_error;
using chunk_memory_pool::DecodeError;

arrow::Status truncated() { return decode_error(DecodeError::Lz4FrameTruncated); }
arrow::Status past_cap() { return decode_error(DecodeError::PastSizeCap); }

bool is_past_cap(const arrow::Status& st) {
  return st.IsCapacityError() && st.message().find(past_cap().message()) != std::string::npos;
}

kernel_error::Error too_large_error() {
  return kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted)
      .format("The chunk decodes to more than {} bytes, the most a decoded chunk may hold", kMaxDecoded);
}

// Memory the system refused while decoding: the result cannot be read here.
kernel_error::Error out_of_memory_error(const arrow::Status& st) {
  return kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted)
      .format("Decoding the chunk ran out of memory: {}", st.ToString());
}

kernel_error::Error open_error(const arrow::Status& st) {
  if (is_past_cap(st)) return too_large_error();
  if (st.IsOutOfMemory()) return out_of_memory_error(st);
  return kernel_error::Error::internal().format("Failed to create Arrow IPC reader: {}", st.ToString());
}

kernel_error::Error read_error(const arrow::Status& st) {
  if (is_past_cap(st)) return too_large_error();
  if (st.IsOutOfMemory()) return out_of_memory_error(st);
  return kernel_error::Error::internal().format("Failed to read Arrow batches: {}", st.ToString());
}

// LZ4 frames decompressed straight into the buffers the IPC reader asks for.
class Lz4FrameReader : public arrow::io::InputStream {
 public:
  explicit Lz4FrameReader(std::shared_ptr<arrow::Buffer> input) : input_(std::move(input)) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> Tell() const override { return produced_; }

  arrow::Result<std::int64_t> Read(std::int64_t nbytes, void* out) override {
    if (closed_) return decode_error(DecodeError::StreamClosed);
    auto* target = static_cast<std::uint8_t*>(out);
    std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(nbytes, 0, kDecodeLimit - produced_));
    std::size_t written = 0;
    while (written < wanted) {
      std::size_t out_size = wanted - written, in_size = input_->size() - position_;
      ARROW_RETURN_NOT_OK(frames_.step(target + written, out_size, input_->data() + position_, in_size));
      position_ += in_size;
      written += out_size;
      if (in_size == 0 && out_size == 0) break;  // the input is used up
    }
    produced_ += static_cast<std::int64_t>(written);
    if (produced_ > kMaxDecoded) return past_cap();
    if (written < wanted && frames_.inside_frame()) return truncated();
    return static_cast<std::int64_t>(written);
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(std::int64_t nbytes) override {
    // A message may announce any length: no more is taken than the cap allows.
    nbytes = std::clamp<std::int64_t>(nbytes, 0, kDecodeLimit - produced_);
    ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(nbytes, chunk_memory_pool::chunk_memory_pool()));
    ARROW_ASSIGN_OR_RAISE(std::int64_t count, Read(nbytes, buffer->mutable_data()));
    ARROW_RETURN_NOT_OK(buffer->Resize(count));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

 private:
  std::shared_ptr<arrow::Buffer> input_;
  detail::Lz4Frames frames_;
  std::size_t position_ = 0;  // in the input
  std::int64_t produced_ = 0;
  bool closed_ = false;
};

// `decoded`: bytes of the stream already decoded, which count against the cap.
Result<RecordBatches> read_batches(std::shared_ptr<arrow::io::InputStream> source, std::int64_t decoded) {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.memory_pool = chunk_memory_pool::chunk_memory_pool();
  // Bodies at offsets unfit for their type are copied to aligned memory;
  // aligned ones stay zero-copy.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  // Whatever the reader takes (compressed buffers of the stream unpacked,
  // copies) counts against the cap, on this thread only.
  options.use_threads = false;
  chunk_memory_pool::ThreadBudget budget(std::max<std::int64_t>(kMaxDecoded - decoded, 0));
  auto failed = [&](const arrow::Status& st, kernel_error::Error (*error)(const arrow::Status&)) {
    return Err(budget.exceeded() ? too_large_error() : error(st));
  };
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::move(source), options);
  if (!reader.ok()) return failed(reader.status(), open_error);

  RecordBatches batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = (*reader)->ReadNext(&batch);
    if (!st.ok()) return failed(st, read_error);
    if (!batch) break;
    // Bytes from the network: offsets, lengths and text are checked before
    // anything reads through them.
    st = batch->ValidateFull();
    if (!st.ok()) return failed(st, read_error);
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Memory refused as an exception: a decoder's callers get an error, never the exception.
kernel_error::Error refused_error() { return util::runtime::out_of_memory("decoding the chunk"); }

// Free room kept ahead of the output. LZ4 writes a block straight into it
// when the block fits and copies through its own buffer otherwise, so room
// for a usual block (64 KiB) is enough.
constexpr std::int64_t kMinRoom = std::int64_t{256} << 10;
constexpr std::int64_t kFirstCapacity = std::int64_t{8} << 20;

// LZ4's own memory (its context, and buffers of up to two blocks): a
// refusal lets the pool's reserve go, as the pool's own refusals do.
void* lz4_memory(void* memory) {
  if (!memory) chunk_memory_pool::memory_refused();
  return memory;
}

void* lz4_allocate(void*, std::size_t size) {
  if (util::runtime::fault_points::take(util::runtime::fault_points::Point::DecoderMemory)) return lz4_memory(nullptr);
  return lz4_memory(std::malloc(size));
}

void* lz4_allocate_zeroed(void*, std::size_t size) {
  if (util::runtime::fault_points::take(util::runtime::fault_points::Point::DecoderMemory)) return lz4_memory(nullptr);
  return lz4_memory(std::calloc(1, size));
}

void lz4_free(void*, void* memory) { std::free(memory); }

}  // namespace

namespace detail {

Lz4Frames::~Lz4Frames() { LZ4F_freeDecompressionContext(context_); }

arrow::Status Lz4Frames::step(std::uint8_t* out, std::size_t& out_size, const std::uint8_t* in, std::size_t& in_size) {
  if (!context_) {
    context_ = LZ4F_createDecompressionContext_advanced({lz4_allocate, lz4_allocate_zeroed, lz4_free, nullptr},
                                                        LZ4F_VERSION);
    if (!context_) return decode_error(DecodeError::Lz4ContextRefused);
  }
  std::size_t hint = LZ4F_decompress(context_, out, &out_size, in, &in_size, nullptr);
  if (LZ4F_isError(hint)) {
    if (LZ4F_getErrorCode(hint) == LZ4F_ERROR_allocation_failed)
      return decode_error(DecodeError::Lz4BuffersRefused);
    return arrow::Status::IOError("LZ4 decompression failed: ", LZ4F_getErrorName(hint));
  }
  // A call that moves nothing leaves the frame where it was: between frames
  // liblz4 answers it with the size of a next header, which no frame has begun.
  if (in_size != 0 || out_size != 0) inside_frame_ = hint != 0;
  return arrow::Status::OK();
}

}  // namespace detail

bool Lz4StreamDecoder::feed(std::string_view bytes) {
  if (failed()) return false;
  try {
    return feed_bytes(bytes);
  } catch (const std::bad_alloc&) {
    refused_ = true;  // no error can be made now: finish() makes it
    return false;
  }
}

bool Lz4StreamDecoder::feed_bytes(std::string_view bytes) {
  if (!out_) {
    auto made = arrow::AllocateResizableBuffer(0, chunk_memory_pool::chunk_memory_pool());
    error_ = made.status();
    if (!error_.ok()) return false;
    out_ = std::move(*made);
  }
  const auto* input = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t position = 0;
  while (position < bytes.size()) {
    // Growing remaps the pages already written: nothing is copied, and room
    // never written to costs no memory. The buffer never grows past the cap.
    if (out_->capacity() - produced_ < kMinRoom && out_->capacity() < kDecodeLimit) {
      std::int64_t least =
          std::max({produced_ + kMinRoom, std::min(first_capacity_, kMaxDecoded) + kMinRoom, kFirstCapacity});
      error_ = out_->Reserve(std::min(std::max(out_->capacity() / 2 * 3, least), kDecodeLimit));
      if (!error_.ok()) return false;
    }
    auto out_size = static_cast<std::size_t>(std::min(out_->capacity(), kDecodeLimit) - produced_);
    std::size_t in_size = bytes.size() - position;
    error_ = frames_.step(out_->mutable_data() + produced_, out_size, input + position, in_size);
    if (!error_.ok()) return false;
    position += in_size;
    produced_ += static_cast<std::int64_t>(out_size);
    if (produced_ > kMaxDecoded) {
      error_ = past_cap();
      return false;
    }
  }
  return true;
}

Result<RecordBatches> Lz4StreamDecoder::finish() {
  try {
    return finish_batches();
  } catch (const std::bad_alloc&) {
    return Err(refused_error());
  }
}

Result<RecordBatches> Lz4StreamDecoder::finish_batches() {
  if (refused_) return Err(refused_error());
  if (error_.ok() && frames_.inside_frame()) error_ = truncated();
  if (!error_.ok()) return Err(read_error(error_));
  if (!out_) return read_batches(std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString({})), 0);
  // Arrow shrinks a buffer only below its size, which Reserve left at zero:
  // first the whole capacity, then the bytes written, giving back the rest.
  if (auto st = out_->Resize(out_->capacity(), false); !st.ok()) return Err(read_error(st));
  if (auto st = out_->Resize(produced_, true); !st.ok()) return Err(read_error(st));
  return read_batches(std::make_shared<arrow::io::BufferReader>(std::shared_ptr<arrow::Buffer>(std::move(out_))),
                      produced_);
}

Result<RecordBatches> parse_arrow_ipc(std::shared_ptr<arrow::Buffer> data, bool lz4_compressed) {
  try {
    if (lz4_compressed) return read_batches(std::make_shared<Lz4FrameReader>(std::move(data)), 0);
    std::int64_t size = data->size();
    return read_batches(std::make_shared<arrow::io::BufferReader>(std::move(data)), size);
  } catch (const std::bad_alloc&) {
    return Err(refused_error());
  }
}

Result<RecordBatches> parse_arrow_ipc(std::string body, bool lz4_compressed) {
  try {
    return parse_arrow_ipc(arrow::Buffer::FromString(std::move(body)), lz4_compressed);
  } catch (const std::bad_alloc&) {
    return Err(refused_error());
  }
}

kernel_error::Error chunk_error(kernel_error::Error error, std::int64_t chunk_index) {
  if (error.code != kernel_error::ErrorCode::ResourceExhausted) return error;
  return std::move(error).context(fmt::format("read chunk {}", chunk_index));
}

}  // namespace reader::morvelkast::arrow_parser
