#pragma once
// A session's telemetry. Telemetry export is not built yet: every operation
// here does nothing, so sessions can already report at the right places.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/connection_config.hpp"
#include "config/session_config.hpp"
#include "config/telemetry_config.hpp"
#include "kernel_error/error.hpp"
#include "telemetry/models.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace telemetry::runtime {

// Operation type codes that sessions report.
using OperationTypeCode = std::int32_t;
inline constexpr OperationTypeCode CREATE_SESSION = 1;
inline constexpr OperationTypeCode DELETE_SESSION = 2;

// The telemetry of one connection; safe to use from any thread.
class ConnectionTelemetry {
 public:
  // Queues one connection-level event; returns at once.
  void emit_operation(OperationTypeCode operation, std::chrono::nanoseconds latency,
                      const kernel_error::Error* error = nullptr);
  // Flushes the connection's events and lets go of the shared client.
  void finish(std::stop_token stop = {});
};

class TelemetryRuntime {
 public:
  // Never fails.
  static TelemetryRuntime from_config(const config::TelemetryConfig& settings,
                                      const config::ConnectionConfig& connection,
                                      const config::SessionConfig& session,
                                      std::optional<models::DriverSystemConfiguration> system_configuration,
                                      std::shared_ptr<client::http::SelvandrixHttpClient> http_client,
                                      std::string session_id);

  const std::shared_ptr<ConnectionTelemetry>& connection() const { return connection_; }

 private:
  std::shared_ptr<ConnectionTelemetry> connection_ = std::make_shared<ConnectionTelemetry>();
};

}  // namespace telemetry::runtime
