#include "reader/morvelkast/chunk_memory_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

namespace reader::morvelkast::chunk_memory_pool {

namespace {

constexpr std::int64_t kMapThreshold = 64 * 1024;
constexpr std::size_t kKeptBytes = 32 * 1024 * 1024;

class ChunkMemoryPool : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    if (!mapped(size, alignment)) ARROW_RETURN_NOT_OK(small_->Allocate(size, alignment, out));
    else ARROW_RETURN_NOT_OK(map(size, out));
    stats_.DidAllocateBytes(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    bool was_mapped = mapped(old_size, alignment), is_mapped = mapped(new_size, alignment);
    if (!was_mapped && !is_mapped) {
      ARROW_RETURN_NOT_OK(small_->Reallocate(old_size, new_size, alignment, ptr));
    } else if (was_mapped && is_mapped) {
      void* moved = mremap(*ptr, length(old_size), length(new_size), MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) return failed("remap", new_size);
      *ptr = static_cast<std::uint8_t*>(moved);
    } else {
      std::uint8_t* fresh = nullptr;
      if (is_mapped) ARROW_RETURN_NOT_OK(map(new_size, &fresh));
      else ARROW_RETURN_NOT_OK(small_->Allocate(new_size, alignment, &fresh));
      std::memcpy(fresh, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
      release(*ptr, old_size, alignment);
      *ptr = fresh;
    }
    stats_.DidReallocateBytes(old_size, new_size);
    return arrow::Status::OK();
  }

  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    release(buffer, size, alignment);
    stats_.DidFreeBytes(size);
  }

  std::int64_t bytes_allocated() const override { return stats_.bytes_allocated(); }
  std::int64_t max_memory() const override { return stats_.max_memory(); }
  std::int64_t total_bytes_allocated() const override { return stats_.total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return stats_.num_allocations(); }
  std::string backend_name() const override { return "chunk"; }

 private:
  static std::size_t page_size() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
  }

  static bool mapped(std::int64_t size, std::int64_t alignment) {
    return size >= kMapThreshold && static_cast<std::size_t>(alignment) <= page_size();
  }

  // Whole pages, so that a kept mapping fits any buffer of the same length.
  static std::size_t length(std::int64_t size) {
    return (static_cast<std::size_t>(size) + page_size() - 1) / page_size() * page_size();
  }

  static arrow::Status failed(const char* what, std::int64_t size) {
    return arrow::Status::OutOfMemory("Failed to ", what, " ", size, " bytes: ", std::strerror(errno));
  }

  arrow::Status map(std::int64_t size, std::uint8_t** out) {
    std::size_t bytes = length(size);
    {
      std::lock_guard lock(kept_mutex_);
      auto found = std::find_if(kept_.rbegin(), kept_.rend(), [&](const Kept& kept) { return kept.bytes == bytes; });
      if (found != kept_.rend()) {
        *out = found->memory;
        kept_.erase(std::next(found).base());
        kept_bytes_ -= bytes;
        return arrow::Status::OK();
      }
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return failed("map", size);
    *out = static_cast<std::uint8_t*>(memory);
    return arrow::Status::OK();
  }

  void release(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) {
    if (!mapped(size, alignment)) return small_->Free(buffer, size, alignment);
    std::size_t bytes = length(size);
    if (bytes > kKeptBytes) {
      munmap(buffer, bytes);
      return;
    }
    std::vector<Kept> dropped;
    {
      std::lock_guard lock(kept_mutex_);
      kept_.push_back({bytes, buffer});
      kept_bytes_ += bytes;
      while (kept_bytes_ > kKeptBytes) {
        dropped.push_back(kept_.front());
        kept_bytes_ -= kept_.front().bytes;
        kept_.pop_front();
      }
    }
    for (const Kept& kept : dropped) munmap(kept.memory, kept.bytes);
  }

  arrow::MemoryPool* small_ = arrow::system_memory_pool();
  arrow::internal::MemoryPoolStats stats_;
  // Freed mappings, the oldest first, kept for the next buffer of the same
  // length: their pages are already there, while a fresh mapping faults each
  // one in, and mapping and unmapping stall every thread of the process.
  struct Kept {
    std::size_t bytes;
    std::uint8_t* memory;
  };
  std::mutex kept_mutex_;
  std::deque<Kept> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

arrow::MemoryPool* chunk_memory_pool() {
  // Never destroyed: batches may be freed while the process exits.
  static auto* pool = new ChunkMemoryPool();
  return pool;
}

}  // namespace reader::morvelkast::chunk_memory_pool
