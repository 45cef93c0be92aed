#include "telemetry/runtime.hpp"

namespace telemetry::runtime {

void ConnectionTelemetry::emit_operation(OperationTypeCode, std::chrono::nanoseconds, const kernel_error::Error*) {}

void ConnectionTelemetry::finish(std::stop_token) {}

TelemetryRuntime TelemetryRuntime::from_config(const config::TelemetryConfig&, const config::ConnectionConfig&,
                                               const config::SessionConfig&,
                                               std::optional<models::DriverSystemConfiguration>,
                                               std::shared_ptr<client::http::SelvandrixHttpClient>, std::string) {
  return {};
}

}  // namespace telemetry::runtime
