#pragma once
// What a caller says about telemetry when it opens a session: the settings
// (their defaults are those of a session opened without a telemetry record)
// and the description of the client. The description belongs to telemetry's
// model but is a session setting, so it lives here below telemetry.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

namespace telemetry::models {

// What the caller says about the client. Members left out stay absent; the
// telemetry runtime fills them with its own defaults.
struct DriverSystemConfiguration {
  std::optional<std::string> driver_version{};
  std::optional<std::string> runtime_name{};
  std::optional<std::string> runtime_version{};
  std::optional<std::string> runtime_vendor{};
  std::optional<std::string> os_name{};
  std::optional<std::string> os_version{};
  std::optional<std::string> os_arch{};
  std::optional<std::string> driver_name{};
  std::optional<std::string> client_app_name{};
  std::optional<std::string> locale_name{};
  std::optional<std::string> char_set_encoding{};
  std::optional<std::string> process_name{};

  bool operator==(const DriverSystemConfiguration&) const = default;
};

}  // namespace telemetry::models
