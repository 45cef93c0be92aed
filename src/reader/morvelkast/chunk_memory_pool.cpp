#include "reader/morvelkast/chunk_memory_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

#include "runtime/blocking.hpp"
#include "util/static_tls.hpp"

// Arrow's name for a status whose state its copies share: a friend of
// arrow::Status, the one way to make an error that copies without memory.
namespace arrow::internal {
class StatusConstant {
 public:
  StatusConstant(StatusCode code, std::string message) : state_{code, true, std::move(message), nullptr} {}
  Status status() const {
    Status st;
    st.state_ = const_cast<Status::State*>(&state_);
    return st;
  }

 private:
  Status::State state_;
};
}  // namespace arrow::internal

namespace reader::morvelkast::chunk_memory_pool {

namespace {

// Made as the library loads, while memory is there; in DecodeError's order.
const auto* const kDecodeErrors = new arrow::internal::StatusConstant[]{
    {arrow::StatusCode::OutOfMemory, "The system refused memory to the chunk pool"},
    {arrow::StatusCode::OutOfMemory, "Failed to create an LZ4 decompression context"},
    {arrow::StatusCode::OutOfMemory, "LZ4 decompression failed: ERROR_allocation_failed"},
    {arrow::StatusCode::CapacityError, "An allocation passes the decoding thread's budget"},
    {arrow::StatusCode::Cancelled, "Decoding of the result was stopped"},
    {arrow::StatusCode::CapacityError, "decoded chunk passes its size limit"},
    {arrow::StatusCode::IOError, "LZ4 frame truncated"},
    {arrow::StatusCode::Invalid, "Operation on closed stream"},
};

constexpr std::int64_t kMapThreshold = 64 * 1024;
constexpr std::size_t kKeptBytes = 64 * 1024 * 1024;
// A shrinking mapping keeps a tail up to this long (or an eighth of it).
constexpr std::size_t kShrinkSlack = 2 * 1024 * 1024;
// A kept mapping serves a buffer down to this fraction of its length.
constexpr std::size_t kReuseRatio = 4;

constexpr std::size_t kReserveBytes = std::size_t{16} << 20;

// Address space held back while memory is there and let go when memory is
// refused, so that what the refusal sets off (error statuses, which Arrow
// copies where a failed allocation ends the process; log lines; unwinding)
// still finds some. Taken again only where as much again stays free.
class Reserve {
 public:
  void restore() noexcept {
    if (held_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (memory_) return;
    void* room = mmap(nullptr, 2 * kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return;
    munmap(static_cast<char*>(room) + kReserveBytes, kReserveBytes);
    memory_ = room;
    held_ = true;
  }

  void release() noexcept {
    if (!held_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (memory_) munmap(memory_, kReserveBytes);
    memory_ = nullptr;
    held_ = false;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> held_{false};
  void* memory_ = nullptr;
};

// Made in place in static storage and never destroyed, like the pool: its
// first use may be a refusal, where no memory can be asked for.
Reserve& reserve() {
  alignas(Reserve) static unsigned char storage[sizeof(Reserve)];
  static Reserve* held = new (storage) Reserve();
  return *held;
}

KERNEL_STATIC_TLS thread_local ThreadBudget* current_budget = nullptr;
KERNEL_STATIC_TLS thread_local DecodeBudget::Share* current_share = nullptr;

// Counts `size` more bytes against the budgets of the current thread.
arrow::Status charge(std::int64_t size) {
  if (!ThreadBudget::take(size)) return decode_error(DecodeError::PastThreadBudget);
  if (current_share && !current_share->take(size)) return decode_error(DecodeError::Stopped);
  return arrow::Status::OK();
}

class ChunkMemoryPool : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    ARROW_RETURN_NOT_OK(charge(size));
    reserve().restore();
    if (!mapped(size, alignment)) ARROW_RETURN_NOT_OK(allocate_small(size, alignment, out));
    else ARROW_RETURN_NOT_OK(map(size, out));
    stats_.DidAllocateBytes(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    if (new_size > old_size) {
      ARROW_RETURN_NOT_OK(charge(new_size - old_size));
      reserve().restore();
    }
    bool was_mapped = mapped(old_size, alignment), is_mapped = mapped(new_size, alignment);
    if (!was_mapped && !is_mapped) {
      ARROW_RETURN_NOT_OK(small([&] { return small_->Reallocate(old_size, new_size, alignment, ptr); }));
    } else if (was_mapped && is_mapped) {
      ARROW_RETURN_NOT_OK(remap(new_size, ptr));
    } else {
      std::uint8_t* fresh = nullptr;
      if (is_mapped) ARROW_RETURN_NOT_OK(map(new_size, &fresh));
      else ARROW_RETURN_NOT_OK(allocate_small(new_size, alignment, &fresh));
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

  static std::size_t length(std::int64_t size) {
    return (static_cast<std::size_t>(size) + page_size() - 1) / page_size() * page_size();
  }

  static arrow::Status refused() {
    reserve().release();
    return decode_error(DecodeError::PoolRefused);
  }

  // `call` on the small allocator, whose refusals are the pool's.
  template <typename Call>
  static arrow::Status small(Call&& call) {
    try {
      arrow::Status st = call();
      if (st.IsOutOfMemory()) return refused();
      return st;
    } catch (const std::bad_alloc&) {
    }
    return refused();
  }

  arrow::Status allocate_small(std::int64_t size, std::int64_t alignment, std::uint8_t** out) {
    return small([&] { return small_->Allocate(size, alignment, out); });
  }

  // The mappings kept for reuse hold address space: a mapping the system
  // refuses is asked for once more without them.
  template <typename Call>
  void* without_kept_if_refused(Call&& call) {
    void* memory = call();
    if (memory != MAP_FAILED) return memory;
    {
      std::lock_guard lock(mutex_);
      if (kept_.empty()) return memory;
      for (const Kept& kept : kept_) munmap(kept.memory, kept.bytes);
      kept_.clear();
      kept_bytes_ = 0;
    }
    return call();
  }

  // Records a mapping handed out; a mapping that cannot be recorded goes back.
  arrow::Status record(std::uint8_t* memory, std::size_t bytes) {
    try {
      std::lock_guard lock(mutex_);
      live_.emplace(memory, bytes);
      add_live(bytes);
      return arrow::Status::OK();
    } catch (const std::bad_alloc&) {
      munmap(memory, bytes);
    }
    return refused();
  }

  arrow::Status map(std::int64_t size, std::uint8_t** out) {
    std::size_t bytes = length(size);
    std::optional<Kept> reused;
    {
      std::lock_guard lock(mutex_);
      // The kept mapping closest in length: buffers of one result differ by
      // a little, and a slightly short mapping only needs its tail added.
      auto distance = [&](const Kept& kept) { return kept.bytes > bytes ? kept.bytes - bytes : bytes - kept.bytes; };
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->bytes * 2 >= bytes && it->bytes / kReuseRatio <= bytes &&
            (best == kept_.end() || distance(*it) < distance(*best)))
          best = it;
      if (best != kept_.end()) {
        reused = *best;
        kept_bytes_ -= best->bytes;
        kept_.erase(best);
      }
    }
    void* memory = MAP_FAILED;
    if (reused && reused->bytes >= bytes) {
      memory = reused->memory;
      bytes = reused->bytes;
    } else if (reused) {
      memory = mremap(reused->memory, reused->bytes, bytes, MREMAP_MAYMOVE);
      if (memory == MAP_FAILED) munmap(reused->memory, reused->bytes);
    }
    if (memory == MAP_FAILED) memory = without_kept_if_refused([&] {
      return mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    });
    if (memory == MAP_FAILED) return refused();
    ARROW_RETURN_NOT_OK(record(static_cast<std::uint8_t*>(memory), bytes));
    *out = static_cast<std::uint8_t*>(memory);
    return arrow::Status::OK();
  }

  // A mapping that already has the room stays where it is, unless much of it
  // would go unused: then its tail goes back.
  arrow::Status remap(std::int64_t new_size, std::uint8_t** ptr) {
    std::size_t bytes = length(new_size);
    decltype(live_)::node_type entry;
    {
      std::lock_guard lock(mutex_);
      auto found = live_.find(*ptr);
      std::size_t current = found->second;
      if (bytes <= current && current - bytes <= std::max<std::size_t>(kShrinkSlack, current / 8))
        return arrow::Status::OK();
      // Out of the record while it moves: once mremap lets go of this
      // address, another thread may be handed a mapping there and record it.
      // Moved, not made anew: nothing to allocate.
      entry = live_.extract(found);
    }
    const std::size_t current = entry.mapped();
    void* moved = without_kept_if_refused([&] { return mremap(*ptr, current, bytes, MREMAP_MAYMOVE); });
    {
      std::lock_guard lock(mutex_);
      if (moved != MAP_FAILED) {
        live_bytes_ -= current;
        entry.key() = static_cast<std::uint8_t*>(moved);
        entry.mapped() = bytes;
        add_live(bytes);
      }
      live_.insert(std::move(entry));  // where it was when the move was refused
    }
    if (moved == MAP_FAILED) return refused();
    *ptr = static_cast<std::uint8_t*>(moved);
    return arrow::Status::OK();
  }

  void add_live(std::size_t bytes) {
    live_bytes_ += bytes;
    peak_live_bytes_ = std::max(peak_live_bytes_, live_bytes_);
  }

  // Called from destructors: allocates nothing it cannot do without.
  void release(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) noexcept {
    if (!mapped(size, alignment)) return small_->Free(buffer, size, alignment);
    std::unique_lock lock(mutex_);
    auto node = live_.extract(buffer);
    std::size_t bytes = node.mapped();
    live_bytes_ -= bytes;
    // While buffers are in use, freed ones are kept up to the peak of
    // mapped memory already reached, so keeping them never raises it; once
    // none is in use, the peak starts again and only a little is kept.
    if (live_bytes_ == 0) peak_live_bytes_ = 0;
    bool kept = false;
    try {
      kept_.push_back({bytes, buffer});
      kept_bytes_ += bytes;
      kept = true;
    } catch (const std::bad_alloc&) {
    }
    while (kept_bytes_ > std::max(kKeptBytes, peak_live_bytes_ - live_bytes_)) {
      Kept oldest = kept_.front();
      kept_bytes_ -= oldest.bytes;
      kept_.pop_front();
      lock.unlock();
      munmap(oldest.memory, oldest.bytes);
      lock.lock();
    }
    lock.unlock();
    if (!kept) munmap(buffer, bytes);
  }

  arrow::MemoryPool* small_ = arrow::system_memory_pool();
  arrow::internal::MemoryPoolStats stats_;
  // Freed mappings, the oldest first, kept for the next buffer that fits:
  // their pages are already there, while a fresh mapping has the system find
  // and clear each one as it is first written, and mapping and unmapping
  // stall every thread of the process.
  struct Kept {
    std::size_t bytes;
    std::uint8_t* memory;
  };
  std::mutex mutex_;
  std::deque<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  // The length of every mapping handed out, which may exceed its buffer's.
  std::unordered_map<std::uint8_t*, std::size_t> live_;
  std::size_t live_bytes_ = 0;
  std::size_t peak_live_bytes_ = 0;
};

}  // namespace

void memory_refused() noexcept { reserve().release(); }

arrow::Status decode_error(DecodeError error) { return kDecodeErrors[static_cast<int>(error)].status(); }

ThreadBudget::ThreadBudget(std::int64_t bytes) : left_(bytes), outer_(current_budget) { current_budget = this; }

ThreadBudget::~ThreadBudget() { current_budget = outer_; }

bool ThreadBudget::take(std::int64_t bytes) {
  ThreadBudget* budget = current_budget;
  if (!budget) return true;
  if (bytes > budget->left_) {
    budget->exceeded_ = true;
    return false;
  }
  budget->left_ -= bytes;
  return true;
}

DecodeBudget::Share::Share(DecodeBudget& budget, std::int64_t chunk_index, std::stop_token stop)
    : budget_(budget), index_(chunk_index), stop_(std::move(stop)) {
  std::lock_guard lock(budget_.mutex_);
  budget_.running_.emplace(index_, this);
  if (!budget_.first_) budget_.first_ = this;
}

DecodeBudget::Share::~Share() {
  {
    std::lock_guard lock(budget_.mutex_);
    budget_.running_.erase({index_, this});
    if (budget_.first_ == this) {
      // The lowest chunk still decoding goes on without waiting from now on.
      budget_.first_ = budget_.running_.empty() ? nullptr : budget_.running_.begin()->second;
      if (budget_.first_) budget_.shared_held_ -= budget_.first_->held_;
    } else {
      budget_.shared_held_ -= held_;
    }
  }
  budget_.changed_.notify_all();
}

bool DecodeBudget::Share::take(std::int64_t bytes) {
  std::unique_lock lock(budget_.mutex_);
  auto room = [&] {
    return budget_.failure_ || budget_.first_ == this || budget_.shared_held_ + bytes <= budget_.shared_bytes_;
  };
  if (stop_.stop_requested() || !util::runtime::condition_wait(budget_.changed_, lock, stop_, room) ||
      budget_.failure_)
    return false;
  held_ += bytes;
  if (budget_.first_ != this) budget_.shared_held_ += bytes;
  return true;
}

DecodeBudget::Share::Bind::Bind(Share& share) : outer_(current_share) { current_share = &share; }

DecodeBudget::Share::Bind::~Bind() { current_share = outer_; }

void DecodeBudget::fail(kernel_error::Error error) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    failure_ = std::move(error);
  }
  failed_.request_stop();
  changed_.notify_all();
}

std::optional<kernel_error::Error> DecodeBudget::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::int64_t DecodeBudget::held() const {
  std::lock_guard lock(mutex_);
  return shared_held_ + (first_ ? first_->held_ : 0);
}

arrow::MemoryPool* chunk_memory_pool() {
  // Never destroyed: batches may be freed while the process exits.
  static auto* pool = new ChunkMemoryPool();
  return pool;
}

}  // namespace reader::morvelkast::chunk_memory_pool
