#pragma once
// The per-result table of external-link chunks: filled with links by the
// provider, advanced by the download tasks, emptied by the consumer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "kernel_error/error.hpp"
#include "types/morvelkast/morvelkast_link.hpp"
#include "runtime/semaphore.hpp"

namespace types::morvelkast {

struct ChunkState {
  struct Pending {};
  struct Downloading {};
  struct Ready {};
  struct Errored {
    kernel_error::Error error;
  };
  struct Retrying {};
  struct Failed {
    std::string message;
  };
  // Ready, Errored and Failed never change again.
  std::variant<Pending, Downloading, Ready, Errored, Retrying, Failed> value;

  template <typename S>
  bool is() const {
    return std::holds_alternative<S>(value);
  }
};

struct ChunkEntry {
  std::optional<MorvelkastLink> link;
  std::optional<std::vector<std::shared_ptr<arrow::RecordBatch>>> batches;
  std::optional<std::string> error;
  ChunkState state{ChunkState::Pending{}};
  // The chunk's place in the in-memory budget, from scheduling to release.
  std::optional<util::runtime::SemaphorePermit> permit;
};

// Margin before a link's expiration from which it is no longer used.
inline constexpr std::chrono::seconds kLinkExpiryMargin{30};

// Expired when `now` + 30 s is at or after the expiration.
inline bool is_link_expired(const MorvelkastLink& link,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  return now + kLinkExpiryMargin >= link.expiration.utc;
}

// Chunk index to entry. One lock, never held while anything else is awaited:
// callers copy out what they need or change an entry inside `update`.
class ChunkTable {
 public:
  // A copy of the entry's link, if the entry exists and has one.
  std::optional<MorvelkastLink> link(std::int64_t index) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return std::nullopt;
    return it->second.link;
  }
  bool contains(std::int64_t index) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(index);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Runs `fn` on the entry under the lock; false when there is none.
  bool update(std::int64_t index, const std::function<void(ChunkEntry&)>& fn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return false;
    fn(it->second);
    return true;
  }
  // Reads the entry under the lock; false when there is none.
  bool inspect(std::int64_t index, const std::function<void(const ChunkEntry&)>& fn) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return false;
    fn(it->second);
    return true;
  }
  // Adds a Pending entry with `link` unless the chunk has one or was removed; true when added.
  bool insert_pending(MorvelkastLink link) {
    std::lock_guard lock(mutex_);
    std::int64_t index = link.chunk_index;
    if (removed(index)) return false;
    auto [it, added] = entries_.try_emplace(index);
    if (added) it->second.link = std::move(link);
    return added;
  }
  // Replaces the link of an existing entry (its state stays), or adds a Pending
  // one unless the chunk was removed.
  void store_link(MorvelkastLink link) {
    std::lock_guard lock(mutex_);
    std::int64_t index = link.chunk_index;
    if (removed(index)) return;
    entries_[index].link = std::move(link);
  }
  // The consumer removes chunks in index order: neither a removed chunk nor
  // one below it is ever added again (a late link listing would download it twice).
  std::optional<ChunkEntry> remove(std::int64_t index) {
    std::lock_guard lock(mutex_);
    auto node = entries_.extract(index);
    if (node.empty()) return std::nullopt;
    if (!removed(index)) last_removed_ = index;
    return std::move(node.mapped());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, ChunkEntry> entries_;
  std::optional<std::int64_t> last_removed_;

  // Under the lock.
  bool removed(std::int64_t index) const { return last_removed_ && index <= *last_removed_; }
};

}  // namespace types::morvelkast
