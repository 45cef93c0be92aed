#include "statement/timeout.hpp"

#include <limits>
#include <string>
#include <type_traits>

#include "client/transport/transport.hpp"
#include "logging/log.hpp"
#include "util/time.hpp"

namespace statement::timeout {

namespace {
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Cancel, then close, each only while the budget lasts. A call cut short by
// the budget is not reported as a failure: the budget warning covers it.
void cancel_then_close(client::transport::Transport& transport, const std::string& statement_id,
                       std::stop_token stop) {
  if (auto cancelled = transport.cancel_statement(statement_id, stop); !cancelled && !stop.stop_requested()) {
    logging::warn("client query-timeout cancel failed; continuing best-effort close",
                  {{"statement_id", statement_id}, {"error", cancelled.error().to_string()}});
  }
  if (stop.stop_requested()) return;
  if (auto closed = transport.close_statement(statement_id, stop); !closed && !stop.stop_requested()) {
    logging::warn("client query-timeout close failed; server will reclaim the statement",
                  {{"statement_id", statement_id}, {"error", closed.error().to_string()}});
  }
}
}  // namespace

Result<std::optional<std::chrono::steady_clock::time_point>> deadline_from_timeout_at(
    TimeoutDuration timeout, std::chrono::steady_clock::time_point start) {
  using Clock = std::chrono::steady_clock;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);

  std::uint64_t seconds = timeout.seconds;
  std::uint32_t nanos = timeout.nanos;
  if (nanos >= kNanosPerSecond) {
    const std::uint64_t carry = nanos / kNanosPerSecond;
    seconds = seconds > UINT64_MAX - carry ? UINT64_MAX : seconds + carry;
    nanos %= kNanosPerSecond;
  }
  const auto largest = TimeoutDuration::max();
  if (seconds == largest.seconds && nanos == largest.nanos) return std::nullopt;
  if (seconds == 0 && nanos == 0) return std::nullopt;

  constexpr std::uint64_t kMaxSeconds = MAX_CLIENT_TIMEOUT_MS / 1000;
  constexpr std::uint32_t kMaxNanos = (MAX_CLIENT_TIMEOUT_MS % 1000) * 1'000'000u;
  if (seconds > kMaxSeconds || (seconds == kMaxSeconds && nanos > kMaxNanos)) {
    return Err(kernel_error::Error::invalid_argument().format("client query timeout exceeds the maximum of {} ms",
                                                              MAX_CLIENT_TIMEOUT_MS));
  }
  // At most 9 223 372 036 854 000 000 ns: fits a signed 64-bit count.
  const auto length = static_cast<std::int64_t>(seconds) * kNanosPerSecond + nanos;
  const std::int64_t since_epoch = start.time_since_epoch().count();
  // The monotonic clock counts nanoseconds in 64 bits (about 292 years), so the
  // largest accepted timeout overflows it once the machine has been up a second.
  // A deadline beyond the clock's end can never be reached: it means no limit.
  if (since_epoch > std::numeric_limits<std::int64_t>::max() - length) return std::nullopt;
  return start + std::chrono::nanoseconds(length);
}

TimeoutCleanupManager::TimeoutCleanupManager(std::chrono::milliseconds budget) : budget_(budget) {}

void TimeoutCleanupManager::dispatch(const util::runtime::Handle& runtime,
                                     std::shared_ptr<client::transport::Transport> transport,
                                     std::optional<std::string_view> statement_id, std::shared_ptr<void> held) const {
  if (!statement_id || statement_id->empty()) return;
  auto permit = permits_.try_acquire();
  if (!permit) {
    logging::warn("client query-timeout cleanup saturated; dropping best-effort cancel/close",
                  {{"statement_id", *statement_id}, {"max_concurrent", MAX_CONCURRENT}});
    return;
  }
  // The work runs as its own task so that the budget can abandon it: a stop
  // request aborts the request in flight, and the permit returns at once.
  runtime.spawn_cleanup([permit = std::move(*permit), runtime, transport = std::move(transport),
                         id = std::string(*statement_id), budget = budget_,
                         held = std::move(held)](std::stop_token stop) mutable {
    const auto deadline = util::time::saturating_add(util::runtime::Clock::now(), budget);
    auto work = runtime.spawn([transport = std::move(transport), id](std::stop_token work_stop) {
      cancel_then_close(*transport, id, work_stop);
    });
    if (work.wait_until(deadline, stop)) return;
    work.request_stop();
    if (stop.stop_requested()) return;  // the run time is shutting down
    logging::warn("client query-timeout cleanup exceeded its background budget",
                  {{"statement_id", id}, {"budget_ms", budget.count()}});
  });
}

}  // namespace statement::timeout
