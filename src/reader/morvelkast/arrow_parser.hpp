#pragma once
// The one decoder of result chunks: an Arrow IPC stream, optionally
// compressed as LZ4 frames laid end to end.
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "util/result.hpp"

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

}  // namespace reader::morvelkast::arrow_parser
