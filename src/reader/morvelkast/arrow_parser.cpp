#include "reader/morvelkast/arrow_parser.hpp"

#include <arrow/buffer.h>
#include <arrow/io/compressed.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/util/compression.h>

namespace reader::morvelkast::arrow_parser {

namespace {

kernel_error::Error open_error(const arrow::Status& st) {
  return kernel_error::Error::internal().format("Failed to create Arrow IPC reader: {}", st.ToString());
}

kernel_error::Error read_error(const arrow::Status& st) {
  return kernel_error::Error::internal().format("Failed to read Arrow batches: {}", st.ToString());
}

}  // namespace

Result<RecordBatches> parse_arrow_ipc(std::shared_ptr<arrow::Buffer> data, bool lz4_compressed) {
  // Declared first: the codec must outlive the stream that decompresses with it.
  std::unique_ptr<arrow::util::Codec> codec;
  std::shared_ptr<arrow::io::InputStream> source = std::make_shared<arrow::io::BufferReader>(std::move(data));
  // Arrow's compressed stream starts a fresh frame decoder after each finished
  // frame, so concatenated (and empty) frames read as one byte stream.
  if (lz4_compressed) {
    auto made = arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME);
    if (!made.ok()) return Err(open_error(made.status()));
    codec = std::move(*made);
    auto stream = arrow::io::CompressedInputStream::Make(codec.get(), source);
    if (!stream.ok()) return Err(open_error(stream.status()));
    source = std::move(*stream);
  }

  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // Bodies at offsets unfit for their type are copied to aligned memory;
  // aligned ones stay zero-copy.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(source, options);
  if (!reader.ok()) return Err(open_error(reader.status()));

  RecordBatches batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = (*reader)->ReadNext(&batch);
    if (!st.ok()) return Err(read_error(st));
    if (!batch) break;
    // Bytes from the network: offsets, lengths and text are checked before
    // anything reads through them.
    st = batch->ValidateFull();
    if (!st.ok()) return Err(read_error(st));
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace reader::morvelkast::arrow_parser
