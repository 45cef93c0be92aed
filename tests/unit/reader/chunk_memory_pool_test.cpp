#include "reader/morvelkast/chunk_memory_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include <arrow/buffer.h>
#include <arrow/memory_pool.h>

namespace {

using reader::morvelkast::chunk_memory_pool::chunk_memory_pool;

void fill(arrow::ResizableBuffer& buffer, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i < to; ++i) buffer.mutable_data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
}

// The index of the first byte that lost its value, or -1.
std::int64_t first_changed(const arrow::Buffer& buffer, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i)
    if (buffer.data()[i] != static_cast<std::uint8_t>(i * 7 + 3)) return i;
  return -1;
}

// Buffers change between the small allocator and mappings of their own as they
// grow and shrink; a freed mapping is handed out again. No byte may be lost.
TEST(ChunkMemoryPool, ResizingKeepsTheBytes) {
  arrow::MemoryPool* pool = chunk_memory_pool();
  const std::int64_t before = pool->bytes_allocated();
  const std::int64_t steps[] = {1 << 10,   100 << 10, 3 << 20, 70 << 10, 2 << 10,
                                100 << 10, 100 << 10, 64 << 10, 0,       200 << 10};
  for (int round = 0; round < 2; ++round) {  // the second round gets kept mappings
    auto made = arrow::AllocateResizableBuffer(0, pool);
    ASSERT_TRUE(made.ok()) << made.status().ToString();
    std::unique_ptr<arrow::ResizableBuffer> buffer = std::move(*made);
    std::int64_t filled = 0;
    for (std::int64_t size : steps) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(filled) + " -> " + std::to_string(size));
      ASSERT_TRUE(buffer->Resize(size).ok());
      std::int64_t kept = std::min(filled, size);
      EXPECT_EQ(first_changed(*buffer, kept), -1);
      fill(*buffer, kept, size);
      filled = size;
    }
  }
  EXPECT_EQ(pool->bytes_allocated(), before);
}

}  // namespace

// A budget counts what its own thread takes, growth included, and frees make
// no room; other threads and the code after it are not bounded.
TEST(ChunkMemoryPool, ThreadBudgetBoundsOnlyItsThread) {
  using reader::morvelkast::chunk_memory_pool::ThreadBudget;
  arrow::MemoryPool* pool = chunk_memory_pool();
  auto allocate = [&](std::int64_t size) { return arrow::AllocateResizableBuffer(size, pool); };
  {
    ThreadBudget budget(1 << 20);
    auto first = allocate(600 << 10);
    ASSERT_TRUE(first.ok());
    first->reset();  // given back: still counted
    auto grown = allocate(100 << 10);
    ASSERT_TRUE(grown.ok());
    EXPECT_TRUE((*grown)->Resize(300 << 10).ok());
    std::thread([&] { EXPECT_TRUE(allocate(8 << 20).ok()); }).join();
    EXPECT_FALSE(budget.exceeded());
    EXPECT_TRUE((*grown)->Resize(500 << 10).IsCapacityError());  // 1100 KiB taken in all
    EXPECT_TRUE(budget.exceeded());
  }
  EXPECT_TRUE(allocate(8 << 20).ok());
}
