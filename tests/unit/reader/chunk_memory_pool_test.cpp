#include "reader/morvelkast/chunk_memory_pool.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/memory_pool.h>

#include "support/fork_child.hpp"
#include "support/refused_memory.hpp"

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

// Threads grow and shrink mappings of their own at once: a mapping that moves
// lets go of its old address, which another thread's new mapping may take at
// once. Each buffer keeps its bytes and its record.
TEST(ChunkMemoryPool, MappingsMovingOnManyThreadsKeepTheirRecords) {
  arrow::MemoryPool* pool = chunk_memory_pool();
  const std::int64_t before = pool->bytes_allocated();
  constexpr int kThreads = 8;
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto mark = static_cast<std::uint8_t>(t + 1);
      for (int round = 0; round < 300; ++round) {
        std::uint8_t* buffer = nullptr;
        std::int64_t size = 96 << 10;
        if (!pool->Allocate(size, 64, &buffer).ok()) {
          ++lost;
          return;
        }
        for (std::int64_t grown : {std::int64_t{1} << 20, std::int64_t{5} << 20, std::int64_t{96} << 10}) {
          buffer[0] = mark;
          if (!pool->Reallocate(size, grown, 64, &buffer).ok() || buffer[0] != mark) {
            ++lost;
            return;
          }
          size = grown;
        }
        pool->Free(buffer, size, 64);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(pool->bytes_allocated(), before);
}

}  // namespace

namespace {

// --- under a limit on the address space (in a child process) ---

std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Allocates nothing unless it fails: a small block freed at the top of the heap
// would keep the allocator from giving the heap's freed end back to the system.
void require(bool ok, const char* what, const arrow::Status& st = arrow::Status::OK()) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s %s\n", what, st.ok() ? "" : st.ToString().c_str());
  std::_Exit(1);
}

bool can_map(std::size_t bytes) {
  void* room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}

// Takes buffers of `size` from the pool until it refuses one.
arrow::Status fill(std::int64_t size, std::vector<std::uint8_t*>& taken) {
  for (;;) {
    std::uint8_t* buffer = nullptr;
    arrow::Status st = chunk_memory_pool()->Allocate(size, 64, &buffer);
    if (!st.ok()) return st;
    taken.push_back(buffer);
    require(taken.size() < taken.capacity(), "never refused");
  }
}

// Buffers of `size` until the pool is refused one, 256 MiB above what the
// process already holds; then half of them freed, a buffer of `other_size`,
// and buffers until the next refusal.
[[noreturn]] void fill_under_a_limit(std::int64_t size, std::int64_t other_size) {
  arrow::MemoryPool* pool = chunk_memory_pool();
  std::vector<std::uint8_t*> taken;
  taken.reserve(1 << 16);
  rlimit limit{};
  require(getrlimit(RLIMIT_AS, &limit) == 0, "getrlimit");
  limit.rlim_cur = address_space_in_use() + (std::size_t{256} << 20);
  require(setrlimit(RLIMIT_AS, &limit) == 0, "setrlimit");
  arrow::Status st = fill(size, taken);
  require(st.IsOutOfMemory(), "not refused:", st);
  // What the refusal sets off finds room: the pool let its reserve go.
  require(can_map(std::size_t{15} << 20), "no room after the first refusal");
  for (std::size_t i = taken.size() / 2; i < taken.size(); ++i) pool->Free(taken[i], size, 64);
  taken.resize(taken.size() / 2);
  malloc_trim(0);
  std::uint8_t* other = nullptr;
  st = pool->Allocate(other_size, 64, &other);
  require(st.ok(), "refused after freeing:", st);
  pool->Free(other, other_size, 64);
  // Memory came back: so did the reserve, which the next refusal lets go again.
  st = fill(size, taken);
  require(st.IsOutOfMemory(), "not refused:", st);
  require(can_map(std::size_t{15} << 20), "no room after the second refusal");
  std::_Exit(0);
}

// Under a limit on the address space, the pool holds back room and lets it go
// when the system refuses it memory, small buffers and mappings alike. The
// mappings it keeps for reuse are given back before a mapping is refused.
TEST(ChunkMemoryPoolDeathTest, UnderAnAddressSpaceLimitARefusalLeavesRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fill_under_a_limit(8 << 20, 20 << 20), ::testing::ExitedWithCode(0), "") << "mappings";
  EXPECT_EXIT(fill_under_a_limit(32 << 10, 32 << 10), ::testing::ExitedWithCode(0), "") << "small buffers";
}

// A refusal may be the first use of the room held back, in code that cannot
// throw (liblz4's allocation callback): letting the room go asks for no memory.
TEST(ChunkMemoryPool, TheFirstRefusalOfAProcessNeedsNoMemory) {
  EXPECT_TRUE(test_support::forked_child_exits_cleanly([] {
    test_support::RefusedMemory refused;
    reader::morvelkast::chunk_memory_pool::memory_refused();
  }));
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

namespace {

using reader::morvelkast::chunk_memory_pool::DecodeBudget;
using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;

// Sixteen decodes at once, each growing by 8 MiB steps towards 1 GiB: the
// first to begin goes on alone past the shared part, the others wait there.
// When it fails the result, every other decode stops, waiting or not.
TEST(DecodeBudget, DecodesAtOnceHoldOneChunkPlusTheSharedPart) {
  DecodeBudget budget(256 * kMiB);
  std::atomic<std::int64_t> peak{0};
  std::atomic<int> refused{0};
  auto first = std::make_unique<DecodeBudget::Share>(budget, 0, std::stop_token{});
  std::vector<std::thread> others;
  for (int index = 1; index < 16; ++index)
    others.emplace_back([&, index] {
      DecodeBudget::Share share(budget, index, {});
      for (std::int64_t taken = 0; taken < 1024 * kMiB; taken += 8 * kMiB) {
        if (!share.take(8 * kMiB)) return ++refused, void();
        std::int64_t held = budget.held(), seen = peak.load();
        while (seen < held && !peak.compare_exchange_weak(seen, held)) {
        }
      }
    });
  for (std::int64_t taken = 0; taken < 1024 * kMiB; taken += 8 * kMiB) ASSERT_TRUE(first->take(8 * kMiB));
  EXPECT_LE(budget.held(), 1024 * kMiB + 256 * kMiB);
  budget.fail(kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted).message("chunk 0 passes the cap"));
  for (auto& thread : others) thread.join();
  EXPECT_EQ(refused, 15);
  EXPECT_LE(peak.load(), 1024 * kMiB + 256 * kMiB);
  EXPECT_FALSE(first->take(1));
  ASSERT_TRUE(budget.failure());
  EXPECT_EQ(budget.failure()->to_string(), "ResourceExhausted: chunk 0 passes the cap");
}

// When the decode that may go on alone ends, the lowest chunk still decoding
// takes its place, with what it already held; a decode that joins later never
// takes the place over. A wait for room ends at a stop request.
TEST(DecodeBudget, TheLowestRunningDecodeGoesOnAloneNext) {
  DecodeBudget budget(100);
  auto five = std::make_unique<DecodeBudget::Share>(budget, 5, std::stop_token{});
  ASSERT_TRUE(five->take(1000));
  auto nine = std::make_unique<DecodeBudget::Share>(budget, 9, std::stop_token{});
  ASSERT_TRUE(nine->take(80));
  auto seven = std::make_unique<DecodeBudget::Share>(budget, 7, std::stop_token{});
  ASSERT_TRUE(seven->take(20));
  auto three = std::make_unique<DecodeBudget::Share>(budget, 3, std::stop_token{});  // joins after chunk 5
  ASSERT_TRUE(five->take(1000));
  auto waiting = std::async(std::launch::async, [&] { return three->take(50); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a later, lower chunk took the first place";
  five.reset();  // chunk 3 now goes on alone; its wait ends
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(three->take(5000));
  EXPECT_EQ(budget.held(), 100 + 5050);

  std::stop_source stop;
  DecodeBudget::Share stopped(budget, 11, stop.get_token());
  auto given_up = std::async(std::launch::async, [&] { return stopped.take(1); });
  EXPECT_EQ(given_up.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(given_up.get());
}

// What a decode takes from the pool on a thread bound to its share counts
// in the result's budget; a stopped result refuses the allocation.
TEST(DecodeBudget, BoundThreadsTakeFromTheirShare) {
  DecodeBudget budget(1 * kMiB);
  DecodeBudget::Share first(budget, 0, {});
  DecodeBudget::Share second(budget, 1, {});
  {
    DecodeBudget::Share::Bind bind(second);
    auto buffer = arrow::AllocateResizableBuffer(512 << 10, chunk_memory_pool());
    ASSERT_TRUE(buffer.ok());
    EXPECT_EQ(budget.held(), 512 << 10);
    budget.fail(kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted).message("stop"));
    EXPECT_TRUE((*buffer)->Resize(1 << 20).IsCancelled());
  }
  EXPECT_TRUE(arrow::AllocateResizableBuffer(4 << 20, chunk_memory_pool()).ok());  // unbound: not counted
}

// Arrow copies an allocation's error status on its way out, in places where a
// copy that throws ends the process; the pool's refusals come when memory is
// short (a result stops because memory was refused to another of its chunks).
// Their copies ask for none.
TEST(DecodeBudget, ThePoolsRefusalsCopyWithoutMemory) {
  using reader::morvelkast::chunk_memory_pool::ThreadBudget;
  DecodeBudget budget(1 * kMiB);
  DecodeBudget::Share share(budget, 0, {});
  budget.fail(kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted).message("stop"));
  std::uint8_t* out = nullptr;
  std::vector<std::pair<std::string, arrow::Status>> refusals;
  {
    ThreadBudget small(100);
    refusals.emplace_back("past the thread's budget", chunk_memory_pool()->Allocate(4096, 64, &out));
  }
  {
    DecodeBudget::Share::Bind bind(share);
    refusals.emplace_back("a stopped result", chunk_memory_pool()->Allocate(0, 64, &out));
  }
  for (const auto& [name, status] : refusals) {
    ASSERT_FALSE(status.ok()) << name;
    bool copied = false;
    {
      test_support::RefusedMemory refused;
      try {
        arrow::Status copy(status);
        copied = true;
      } catch (const std::bad_alloc&) {
      }
    }
    EXPECT_TRUE(copied) << name;
  }
}

}  // namespace
