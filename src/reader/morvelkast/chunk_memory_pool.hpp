#pragma once
// The memory that decoded result chunks live in.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include <arrow/type_fwd.h>

#include "kernel_error/error.hpp"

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

// What the decodes of one result take from the pool, together. The chunk that
// first began decoding among those running (the next one in line once it
// ends) may take up to its own cap without waiting, so decoding always goes
// on; the others share `shared_bytes` and wait for room. A result then holds
// at most one chunk's cap plus `shared_bytes` in its decodes, however many
// run at once. What a decode takes counts until it ends (freeing makes no
// room), and the decoded chunk is then the chunk table's.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::int64_t shared_bytes) : shared_bytes_(shared_bytes) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // One chunk's decode, from its first decoded byte to its end.
  class Share {
   public:
    // `stop` ends a wait for room, and every later take, with a refusal.
    Share(DecodeBudget& budget, std::int64_t chunk_index, std::stop_token stop);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // While it lives, what its thread takes from the pool is taken from `share`.
    class Bind {
     public:
      explicit Bind(Share& share);
      ~Bind();
      Bind(const Bind&) = delete;
      Bind& operator=(const Bind&) = delete;

     private:
      Share* outer_;
    };

    // Waits while the budget has no room for `bytes` more; false once stopped.
    bool take(std::int64_t bytes);

   private:
    friend class DecodeBudget;
    DecodeBudget& budget_;
    std::int64_t index_;
    std::stop_token stop_;
    std::int64_t held_ = 0;
  };

  // Ends the result's decoding with `error` (the first one given stays):
  // every share's waits and takes are refused from now on.
  void fail(kernel_error::Error error);
  std::optional<kernel_error::Error> failure() const;
  // Requested once the decoding has failed.
  std::stop_token failed() const { return failed_.get_token(); }

  // What the decodes hold now, the privileged one's included.
  std::int64_t held() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  const std::int64_t shared_bytes_;
  std::int64_t shared_held_ = 0;                       // by the shares other than `first_`
  std::set<std::pair<std::int64_t, Share*>> running_;  // by chunk index
  Share* first_ = nullptr;                             // may take without waiting
  std::optional<kernel_error::Error> failure_;
  std::stop_source failed_;
};

// Buffers from 64 KiB up are mappings of their own; smaller ones come from
// Arrow's system pool. A freed mapping is kept for a later buffer of about
// its length: while buffers are in use, as long as the mapped total stays
// within the peak already reached; once none is, at most 64 MiB. A
// general-purpose allocator keeps freed memory for reuse per thread or for a
// while, so after the download threads each decoded a few chunks the process
// would go on holding several times the chunks it keeps in memory.
//
// A mapping the system refuses is asked for once more without the kept ones.
// The pool holds back 16 MiB of address space and lets it go when the system
// refuses it memory, so that what the refusal sets off (error statuses, which
// Arrow copies where a failed allocation ends the process; log lines;
// unwinding) still finds some; it takes them again where 32 MiB are free.
arrow::MemoryPool* chunk_memory_pool();

// Memory was refused to a decoder outside the pool (LZ4's own): the address
// space the pool holds back is let go, as for a refusal of its own.
void memory_refused() noexcept;

// The errors of the pool and of the chunk decoders. Their copies take no
// memory: Arrow copies error statuses where a failed allocation ends the
// process, and these come when memory may be short (refused, or a result
// stopped because memory was refused to another of its chunks).
enum class DecodeError {
  PoolRefused,        // OutOfMemory
  Lz4ContextRefused,  // OutOfMemory
  Lz4BuffersRefused,  // OutOfMemory
  PastThreadBudget,   // CapacityError
  Stopped,            // Cancelled
  PastSizeCap,        // CapacityError
  Lz4FrameTruncated,  // IOError
  StreamClosed,       // Invalid
};
arrow::Status decode_error(DecodeError error);

}  // namespace reader::morvelkast::chunk_memory_pool
