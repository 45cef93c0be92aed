#include "util/arrow_init.hpp"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

namespace util {

void make_arrow_statics() {
  (void)arrow::default_memory_pool();
  for (const auto* type :
       {&arrow::null(), &arrow::boolean(), &arrow::int8(), &arrow::int16(), &arrow::int32(), &arrow::int64(),
        &arrow::uint8(), &arrow::uint16(), &arrow::uint32(), &arrow::uint64(), &arrow::float16(), &arrow::float32(),
        &arrow::float64(), &arrow::utf8(), &arrow::large_utf8(), &arrow::binary(), &arrow::large_binary(),
        &arrow::date32(), &arrow::date64()})
    (void)type;
  // One small batch through an IPC stream and back touches what decoding a
  // result touches. Its outcome does not matter. Its memory comes from the
  // system's allocator: the first allocation from the default pool reserves
  // a large range of address space, which a process under a limit may not
  // want spent for nothing.
  arrow::MemoryPool* pool = arrow::system_memory_pool();
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("s", arrow::utf8())});
  arrow::Int64Builder numbers(pool);
  arrow::StringBuilder texts(pool);
  if (!numbers.Append(1).ok() || !texts.Append("a").ok()) return;
  auto batch = arrow::RecordBatch::Make(schema, 1, {numbers.Finish().ValueOr(nullptr), texts.Finish().ValueOr(nullptr)});
  auto sink = arrow::io::BufferOutputStream::Create(4096, pool);
  if (!sink.ok()) return;
  auto write_options = arrow::ipc::IpcWriteOptions::Defaults();
  write_options.memory_pool = pool;
  auto writer = arrow::ipc::MakeStreamWriter(*sink, schema, write_options);
  if (!writer.ok() || !(*writer)->WriteRecordBatch(*batch).ok() || !(*writer)->Close().ok()) return;
  auto bytes = (*sink)->Finish();
  if (!bytes.ok()) return;
  auto read_options = arrow::ipc::IpcReadOptions::Defaults();
  read_options.memory_pool = pool;
  auto reader =
      arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(*bytes), read_options);
  if (!reader.ok()) return;
  std::shared_ptr<arrow::RecordBatch> read;
  (void)(*reader)->ReadNext(&read);
}

}  // namespace util
