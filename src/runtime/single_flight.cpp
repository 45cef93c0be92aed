/*
 * Tracks one in_flight flag in state shared by SingleFlight copies and their guards. try_start
 * sets the flag under the mutex and hands out a guard. The guard's destructor clears the flag and
 * wakes every waiter, so wait_landed and in_flight see the flight end however the work left.
 */
#include "runtime/single_flight.hpp"

#include <condition_variable>
#include <mutex>

#include "runtime/blocking.hpp"

namespace util::runtime {
namespace detail {

struct FlightState {
  mutable std::mutex mutex;
  std::condition_variable_any landed;
  bool in_flight = false;
};

}  // namespace detail

FlightGuard::~FlightGuard() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mutex);
  state_->in_flight = false;
  state_->landed.notify_all();
}

SingleFlight::SingleFlight() : state_(std::make_shared<detail::FlightState>()) {}

std::optional<FlightGuard> SingleFlight::try_start() const {
  std::lock_guard lock(state_->mutex);
  if (state_->in_flight) return std::nullopt;
  state_->in_flight = true;
  return FlightGuard(state_);
}

bool SingleFlight::wait_landed(std::stop_token stop, Clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  auto landed = [&] { return !state_->in_flight; };
  // A max deadline means no limit, so it takes the untimed wait and never waits against the
  // clock's end.
  if (deadline == Clock::time_point::max()) return condition_wait(state_->landed, lock, std::move(stop), landed);
  return condition_wait_until(state_->landed, lock, std::move(stop), deadline, landed);
}

bool SingleFlight::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

}  // namespace util::runtime
