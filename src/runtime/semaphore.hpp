#pragma once
// A counting semaphore whose permits are RAII objects that may be moved into tasks.
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

namespace util::runtime {

namespace detail { struct SemaphoreState; }

// Gives its permit back when destroyed.
class SemaphorePermit {
 public:
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Copies share the same permits. Waiters are not served in any fixed order.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  std::optional<SemaphorePermit> try_acquire() const;
  // Waits for a permit; nothing when `stop` was requested first.
  std::optional<SemaphorePermit> acquire(std::stop_token stop = {}) const;
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace util::runtime
