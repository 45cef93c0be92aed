/*
 * Wraps a telemetry exporter in a breaker with three states, Closed, Open and HalfOpen, all
 * guarded by one mutex. Before each export, admit() decides whether it runs. Each admitted export
 * reports exactly one outcome through ExportGuard: success, failure, or abandonment when it is
 * stopped or throws. One breaker exists per host and config in each process, so every exporter
 * built for that pair shares its state.
 */
#include "telemetry/circuit_breaker.hpp"

#include <limits>
#include <map>
#include <utility>

#include "logging/log.hpp"
#include "runtime/fork.hpp"

namespace telemetry::circuit_breaker {

namespace {

constexpr std::string_view kTarget = "selvandrix_sql_kernel::telemetry::circuit_breaker";

// Marks the outcome of one admitted export; an export left without one
// (stopped mid-way, or thrown through) counts as abandoned.
class ExportGuard {
 public:
  ExportGuard(CircuitBreaker& breaker, bool probe) : breaker_(breaker), probe_(probe) {}
  ExportGuard(const ExportGuard&) = delete;
  ExportGuard& operator=(const ExportGuard&) = delete;
  // This covers early returns and exceptions alike. For an export that is not the probe,
  // on_abandoned changes nothing.
  ~ExportGuard() {
    if (!completed_) breaker_.on_abandoned(probe_);
  }
  void succeeded() {
    completed_ = true;
    breaker_.on_success(probe_);
  }
  void failed() {
    completed_ = true;
    breaker_.on_failure(probe_);
  }

 private:
  CircuitBreaker& breaker_;
  bool probe_;
  bool completed_ = false;
};

}  // namespace

CircuitBreaker::Admission CircuitBreaker::admit() {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<Closed>(state_)) return Admission::Admitted;
  // Once the timeout has passed since `since`, the first caller flips the state to HalfOpen and
  // becomes the single probe. Every later caller sees HalfOpen and is refused until the probe
  // reports.
  if (auto* open = std::get_if<Open>(&state_); open && now_() - open->since >= config_.timeout) {
    state_ = HalfOpen{};
    return Admission::Probe;
  }
  return Admission::Refused;
}

void CircuitBreaker::on_success(bool probe) {
  std::lock_guard lock(mutex_);
  // A success while Closed installs a fresh Closed{}. A success that is not the probe changes
  // nothing while Open or HalfOpen.
  if (std::holds_alternative<Closed>(state_) || (probe && std::holds_alternative<HalfOpen>(state_)))
    state_ = Closed{};
}

void CircuitBreaker::on_failure(bool probe) {
  std::lock_guard lock(mutex_);
  if (auto* closed = std::get_if<Closed>(&state_)) {
    // The count saturates instead of wrapping. Example: with a threshold of 3, the failure that
    // raises the count from 2 to 3 opens the breaker at that moment.
    if (closed->failures < std::numeric_limits<std::uint32_t>::max()) ++closed->failures;
    if (closed->failures >= config_.failure_threshold) state_ = Open{now_()};
  } else if (probe && std::holds_alternative<HalfOpen>(state_)) {
    state_ = Open{now_()};
  }
}

void CircuitBreaker::on_abandoned(bool probe) {
  std::lock_guard lock(mutex_);
  // Without this, an abandoned probe would leave the breaker in HalfOpen, and every later export
  // would be refused for good.
  if (probe && std::holds_alternative<HalfOpen>(state_)) state_ = Open{now_()};
}

CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

exporter::ExportResult CircuitBreakerTelemetryExporter::export_(models::TelemetryRequest request,
                                                                std::stop_token stop) {
  auto admission = breaker_->admit();
  if (admission == CircuitBreaker::Admission::Refused) {
    logging::emit(logging::Level::Debug, kTarget, "telemetry circuit breaker open; dropping telemetry batch",
                  {{"host", host_}});
    // The inner exporter is not called and a default-constructed result is returned.
    return {};
  }
  ExportGuard guard(*breaker_, admission == CircuitBreaker::Admission::Probe);
  auto exported = inner_->export_(std::move(request), stop);
  // A stopped export was abandoned, not answered.
  if (stop.stop_requested()) return exported;
  // This is reached only when the export was not stopped. A stopped export leaves the guard
  // incomplete, so its release records an abandonment.
  if (exported)
    guard.succeeded();
  else
    guard.failed();
  return exported;
}

namespace {

struct SharedBreakers {
  std::mutex mutex;
  // The key includes the config, so the same host with different settings gets separate breakers.
  // std::map needs CircuitBreakerConfig to be ordered.
  std::map<std::pair<std::string, CircuitBreakerConfig>, std::shared_ptr<CircuitBreaker>> by_key;
};

}  // namespace

std::shared_ptr<CircuitBreaker> shared_breaker(const std::string& host, const CircuitBreakerConfig& config) {
  // Breakers live as long as the process. A forked child starts with its
  // own, as its exports are its own.
  auto& breakers = util::runtime::fork::per_process<SharedBreakers>();
  std::lock_guard lock(breakers.mutex);
  // operator[] inserts a null pointer on first use, and it is filled under the same lock so
  // concurrent callers get one breaker.
  auto& breaker = breakers.by_key[{host, config}];
  if (!breaker) breaker = std::make_shared<CircuitBreaker>(config);
  return breaker;
}

std::shared_ptr<exporter::TelemetryExporter> maybe_wrap_exporter(const std::string& host,
                                                                  const config::TelemetryConfig& settings,
                                                                  std::shared_ptr<exporter::TelemetryExporter> exporter) {
  // The exporter is returned unwrapped when the breaker is disabled, its threshold is zero or its
  // timeout is zero.
  if (!settings.circuit_breaker_enabled || settings.circuit_breaker_threshold == 0 ||
      settings.circuit_breaker_timeout == std::chrono::nanoseconds::zero())
    return exporter;
  // duration_cast truncates any part of the timeout finer than the clock's tick.
  CircuitBreakerConfig config{std::chrono::duration_cast<Clock::duration>(settings.circuit_breaker_timeout),
                              settings.circuit_breaker_threshold};
  return std::make_shared<CircuitBreakerTelemetryExporter>(host, std::move(exporter), shared_breaker(host, config));
}

}  // namespace telemetry::circuit_breaker
