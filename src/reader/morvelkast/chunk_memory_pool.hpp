#pragma once
// The memory that decoded result chunks live in.
#include <cstdint>

#include <arrow/type_fwd.h>

namespace reader::morvelkast::chunk_memory_pool {

// While it lives, what the constructing thread takes from the pool counts
// against `bytes` (memory given back makes no room): an allocation past it
// fails, and exceeded() says so. Bounds what a decoder running on this
// thread, such as Arrow's own decompression of a stream's buffers, may take.
class ThreadBudget {
 public:
  explicit ThreadBudget(std::int64_t bytes);
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  bool exceeded() const { return exceeded_; }
  // False (and exceeded) when the current thread's budget has no room for `bytes` more.
  static bool take(std::int64_t bytes);

 private:
  std::int64_t left_;
  bool exceeded_ = false;
  ThreadBudget* outer_;
};

// Buffers from 64 KiB up are mappings of their own; smaller ones come from
// Arrow's system pool. A freed mapping is kept for a later buffer of about
// its length: while buffers are in use, as long as the mapped total stays
// within the peak already reached; once none is, at most 64 MiB. A
// general-purpose allocator keeps freed memory for reuse per thread or for a
// while, so after the download threads each decoded a few chunks the process
// would go on holding several times the chunks it keeps in memory.
arrow::MemoryPool* chunk_memory_pool();

}  // namespace reader::morvelkast::chunk_memory_pool
