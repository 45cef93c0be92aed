#pragma once
// The memory that decoded result chunks live in.
#include <arrow/type_fwd.h>

namespace reader::morvelkast::chunk_memory_pool {

// Buffers from 64 KiB up are mappings of their own; smaller ones come from
// Arrow's system pool. A freed mapping is kept for a later buffer of about
// its length: while buffers are in use, as long as the mapped total stays
// within the peak already reached; once none is, at most 64 MiB. A
// general-purpose allocator keeps freed memory for reuse per thread or for a
// while, so after the download threads each decoded a few chunks the process
// would go on holding several times the chunks it keeps in memory.
arrow::MemoryPool* chunk_memory_pool();

}  // namespace reader::morvelkast::chunk_memory_pool
