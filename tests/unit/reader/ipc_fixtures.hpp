#pragma once
// Arrow IPC streams and LZ4 frames for decoder tests, built with Arrow's own
// writer and liblz4's frame API.
#include <lz4frame.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>

namespace ipc_fixtures {

using Bytes = std::vector<std::uint8_t>;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

inline std::shared_ptr<arrow::Schema> schema() {
  return arrow::schema({arrow::field("a", arrow::int64()), arrow::field("s", arrow::utf8())});
}

// `rows` rows: a = first, first + 1, ...; s = "r" followed by a.
inline std::shared_ptr<arrow::RecordBatch> batch(std::int64_t first, std::int64_t rows) {
  arrow::Int64Builder a;
  arrow::StringBuilder s;
  for (std::int64_t v = first; v < first + rows; ++v) {
    EXPECT_TRUE(a.Append(v).ok());
    EXPECT_TRUE(s.Append("r" + std::to_string(v)).ok());
  }
  return arrow::RecordBatch::Make(schema(), rows, {a.Finish().ValueOrDie(), s.Finish().ValueOrDie()});
}

inline Bytes ipc_stream(const std::shared_ptr<arrow::Schema>& schema, const Batches& batches) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  for (const auto& b : batches) EXPECT_TRUE(writer->WriteRecordBatch(*b).ok());
  EXPECT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();
  return Bytes(buffer->data(), buffer->data() + buffer->size());
}

// One LZ4 frame of `bytes`; `checksum` adds the content checksum.
inline Bytes lz4_frame(std::span<const std::uint8_t> bytes, bool checksum = false) {
  LZ4F_preferences_t prefs{};
  if (checksum) prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  Bytes out(LZ4F_compressFrameBound(bytes.size(), &prefs));
  std::size_t n = LZ4F_compressFrame(out.data(), out.size(), bytes.data(), bytes.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n)) << LZ4F_getErrorName(n);
  out.resize(n);
  return out;
}

// One frame per piece of `bytes` between consecutive cut offsets (0 and the
// end are implied); a repeated offset gives an empty frame.
inline Bytes lz4_frames(std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& cuts,
                        bool checksum = false) {
  Bytes out;
  std::size_t from = 0;
  auto add = [&](std::size_t to) {
    Bytes frame = lz4_frame(bytes.subspan(from, to - from), checksum);
    out.insert(out.end(), frame.begin(), frame.end());
    from = to;
  };
  for (std::size_t cut : cuts) add(cut);
  add(bytes.size());
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::shared_ptr<arrow::Buffer> buffer(Bytes bytes) { return arrow::Buffer::FromVector(std::move(bytes)); }

}  // namespace ipc_fixtures
