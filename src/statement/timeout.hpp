#pragma once
// The client query timeout: turning it into a deadline, the error a deadline
// expiry reports (recognised between the transport and the statement layer),
// and the background clean-up of statements abandoned at their deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "client/transport/timeout_mode.hpp"
#include "kernel_error/error.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace client::transport { class Transport; }

namespace statement::timeout {

// The error a deadline expiry reports, and its test; declared by the
// transport, which reports it.
using client::transport::client_query_timeout_error;
using client::transport::is_client_query_timeout_error;

// A caller's timeout as whole seconds and nanoseconds: wide enough for any
// millisecond count a caller can pass.
struct TimeoutDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // a value of 1e9 or more carries into the seconds

  static constexpr TimeoutDuration from_millis(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000u};
  }
  // The largest value: "no limit".
  static constexpr TimeoutDuration max() { return {UINT64_MAX, 999'999'999u}; }
};

// Longest accepted timeout: what a signed 64-bit nanosecond count can hold, in whole ms.
inline constexpr std::uint64_t MAX_CLIENT_TIMEOUT_MS = 9'223'372'036'854;

// The instant `timeout` after `start`; none for zero or the largest value
// (no limit). InvalidArgument above MAX_CLIENT_TIMEOUT_MS, or when the
// instant cannot be represented.
Result<std::optional<std::chrono::steady_clock::time_point>> deadline_from_timeout_at(
    TimeoutDuration timeout, std::chrono::steady_clock::time_point start);

// Cancels and closes, in the background, statements abandoned at their
// client deadline: at most `MAX_CONCURRENT` at once per session, each within
// its budget. Nothing of it reaches a caller; failures are logged at WARN.
class TimeoutCleanupManager {
 public:
  static constexpr std::size_t MAX_CONCURRENT = 64;
  static constexpr std::chrono::milliseconds DEFAULT_BUDGET{30'000};

  TimeoutCleanupManager() : TimeoutCleanupManager(DEFAULT_BUDGET) {}
  // A shorter budget lets tests end a hung clean-up quickly.
  explicit TimeoutCleanupManager(std::chrono::milliseconds budget);

  // Spawns the clean-up of `statement_id` on `runtime` and returns at once.
  // Nothing for an absent or empty id; dropped with a warning when
  // MAX_CONCURRENT clean-ups are already running. `held` (a count of the
  // owner's clean-up work, say) is kept until the clean-up ends.
  void dispatch(const util::runtime::Handle& runtime, std::shared_ptr<client::transport::Transport> transport,
                std::optional<std::string_view> statement_id, std::shared_ptr<void> held = {}) const;

  std::size_t available_permits() const { return permits_.available_permits(); }

 private:
  util::runtime::Semaphore permits_{MAX_CONCURRENT};
  std::chrono::milliseconds budget_;
};

}  // namespace statement::timeout
