#pragma once
// Telemetry settings of one session; the defaults are those of a session
// opened without a telemetry record.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace config {

struct TelemetryConfig {
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(5);
  // Both the smallest and the largest wait between attempts of one export.
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(100);
  std::chrono::nanoseconds close_flush_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds circuit_breaker_timeout = std::chrono::seconds(60);
  std::size_t batch_size = 100;
  std::uint32_t max_retries = 3;
  std::uint32_t circuit_breaker_threshold = 5;
  bool enabled = false;
  bool circuit_breaker_enabled = true;

  bool operator==(const TelemetryConfig&) const = default;
};

}  // namespace config
