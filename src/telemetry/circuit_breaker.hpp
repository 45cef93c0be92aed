#pragma once
// A circuit breaker in front of an exporter: after a run of failed exports it
// drops batches for a while, then lets one probe through. Breakers are shared
// per host and breaker settings for the life of the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "config/telemetry_config.hpp"
#include "telemetry/exporter.hpp"

namespace telemetry::circuit_breaker {

using Clock = std::chrono::steady_clock;

struct CircuitBreakerConfig {
  Clock::duration timeout{};
  std::uint32_t failure_threshold = 0;

  bool operator==(const CircuitBreakerConfig&) const = default;
  auto operator<=>(const CircuitBreakerConfig&) const = default;
};

struct Closed {
  std::uint32_t failures = 0;
  bool operator==(const Closed&) const = default;
};
struct Open {
  Clock::time_point since;
  bool operator==(const Open&) const = default;
};
struct HalfOpen {
  bool operator==(const HalfOpen&) const = default;
};
using CircuitState = std::variant<Closed, Open, HalfOpen>;

class CircuitBreaker {
 public:
  // `now` reads the monotonic clock; tests pass their own.
  explicit CircuitBreaker(CircuitBreakerConfig config, std::function<Clock::time_point()> now = Clock::now)
      : config_(config), now_(std::move(now)) {}

  enum class Admission { Refused, Admitted, Probe };
  Admission admit();
  void on_success(bool probe);
  void on_failure(bool probe);
  // An admitted export that ended without an outcome.
  void on_abandoned(bool probe);

  CircuitState state() const;
  const CircuitBreakerConfig& config() const { return config_; }

 private:
  const CircuitBreakerConfig config_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  CircuitState state_ = Closed{};
};

class CircuitBreakerTelemetryExporter final : public exporter::TelemetryExporter {
 public:
  CircuitBreakerTelemetryExporter(std::string host, std::shared_ptr<exporter::TelemetryExporter> inner,
                                  std::shared_ptr<CircuitBreaker> breaker)
      : host_(std::move(host)), inner_(std::move(inner)), breaker_(std::move(breaker)) {}

  // A refused batch is dropped (DEBUG event) and counts as exported.
  exporter::ExportResult export_(models::TelemetryRequest request, std::stop_token stop) override;

  const std::shared_ptr<CircuitBreaker>& breaker() const { return breaker_; }

 private:
  std::string host_;
  std::shared_ptr<exporter::TelemetryExporter> inner_;
  std::shared_ptr<CircuitBreaker> breaker_;
};

// The process-wide breaker of (host, breaker settings); created on first use.
std::shared_ptr<CircuitBreaker> shared_breaker(const std::string& host, const CircuitBreakerConfig& config);

// Wrapped in the shared breaker when the settings enable one with a non-zero
// threshold and timeout; otherwise `exporter` itself.
std::shared_ptr<exporter::TelemetryExporter> maybe_wrap_exporter(const std::string& host,
                                                                  const config::TelemetryConfig& settings,
                                                                  std::shared_ptr<exporter::TelemetryExporter> exporter);

}  // namespace telemetry::circuit_breaker
