#pragma once
// At most one flight of some work at a time: the caller that starts it holds
// the guard; the others wait, stop-aware, for it to land and then use what it
// left behind.
#include <memory>
#include <optional>
#include <stop_token>

#include "runtime/task.hpp"

namespace util::runtime {

namespace detail { struct FlightState; }

// Lands its flight when released, however the work ended, and wakes the
// waiters. May be moved into a task.
class FlightGuard {
 public:
  explicit FlightGuard(std::shared_ptr<detail::FlightState> state) : state_(std::move(state)) {}
  FlightGuard(FlightGuard&&) noexcept = default;
  FlightGuard& operator=(FlightGuard&&) = delete;
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;
  ~FlightGuard();

 private:
  std::shared_ptr<detail::FlightState> state_;
};

// Copies share one flight.
class SingleFlight {
 public:
  SingleFlight();

  // The guard of a new flight; nothing while one is in the air.
  std::optional<FlightGuard> try_start() const;
  // Waits until no flight is in the air. False when `stop` was requested or
  // `deadline` passed first.
  bool wait_landed(std::stop_token stop = {}, Clock::time_point deadline = Clock::time_point::max()) const;
  bool in_flight() const;

 private:
  std::shared_ptr<detail::FlightState> state_;
};

}  // namespace util::runtime
