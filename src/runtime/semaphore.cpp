/*
 * Keeps a permit count in state that every Semaphore copy and outstanding permit share through
 * shared_ptr, so a permit held past the semaphore still releases into live state. Acquiring lowers
 * the count under the mutex and wraps the state in a permit. Destroying or overwriting a permit
 * raises the count and wakes one waiter.
 */
#include "runtime/semaphore.hpp"

#include <condition_variable>
#include <mutex>

#include "runtime/blocking.hpp"

namespace util::runtime {
namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  std::mutex mutex;
  std::condition_variable_any freed;
  std::size_t available;
};

}  // namespace detail

namespace {

void release(detail::SemaphoreState& state) {
  std::lock_guard lock(state.mutex);
  ++state.available;
  state.freed.notify_one();
}

}  // namespace

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Returns the held permit before taking over other's, so overwriting a live permit leaks none;
    // a moved-from other releases nothing.
    if (state_) release(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (state_) release(*state_);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::optional<SemaphorePermit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

std::optional<SemaphorePermit> Semaphore::acquire(std::stop_token stop) const {
  std::unique_lock lock(state_->mutex);
  if (!condition_wait(state_->freed, lock, std::move(stop), [&] { return state_->available > 0; }))
    return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace util::runtime
