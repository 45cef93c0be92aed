#pragma once
// A bounded channel between threads: any number of senders, one receiver.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/blocking.hpp"

namespace util::runtime {

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

// Copyable; the channel closes for the receiver when the last copy is gone.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->changed.notify_all();
  }

  // Waits for room. False, and the value is dropped, when the receiver is gone
  // or `stop` was requested first.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    bool ready = condition_wait(s.changed, lock, std::move(stop),
                                [&] { return !s.receiver_alive || s.items.size() < s.capacity; });
    if (!ready || !s.receiver_alive) return false;
    s.items.push_back(std::move(value));
    s.changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->changed.notify_all();
    // No sender adds more now. Each value is dropped outside the lock, and
    // without a container of its own: a destructor must not allocate.
    while (!state_->items.empty()) {
      std::optional<T> undelivered(std::move(state_->items.front()));
      state_->items.pop_front();
      lock.unlock();
      undelivered.reset();
      lock.lock();
    }
  }

  // The next value. Nothing when every sender is gone and the channel is
  // empty, or when `stop` was requested first.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    bool ready = condition_wait(s.changed, lock, std::move(stop),
                                [&] { return !s.items.empty() || s.senders == 0; });
    if (!ready || s.items.empty()) return std::nullopt;
    T value = std::move(s.items.front());
    s.items.pop_front();
    s.changed.notify_all();
    return value;
  }

  enum class Empty { Closed, Stopped, TimedOut };

  // As recv, giving up at `deadline` (none: no limit), and telling why nothing came.
  std::expected<T, Empty> recv_until(std::optional<Clock::time_point> deadline, std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    auto ready = [&] { return !s.items.empty() || s.senders == 0; };
    bool arrived = deadline ? condition_wait_until(s.changed, lock, stop, *deadline, ready)
                            : condition_wait(s.changed, lock, stop, ready);
    if (!arrived) return std::unexpected(stop.stop_requested() ? Empty::Stopped : Empty::TimedOut);
    if (s.items.empty()) return std::unexpected(Empty::Closed);
    T value = std::move(s.items.front());
    s.items.pop_front();
    s.changed.notify_all();
    return value;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(1, capacity));
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace util::runtime
