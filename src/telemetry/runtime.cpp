#include "telemetry/runtime.hpp"

namespace telemetry::runtime {

models::DriverErrorInfo sanitize_error(const kernel_error::Error& error) {
  return {.error_name = std::string(kernel_error::error_code_name(error.code)), .stack_trace = error.sql_state};
}

TelemetryRuntime TelemetryRuntime::from_config(const config::TelemetryConfig&, const config::ConnectionConfig&,
                                               const config::AuthConfig&,
                                               std::optional<models::DriverSystemConfiguration>,
                                               std::shared_ptr<client::http::SelvandrixHttpClient>, std::string) {
  return TelemetryRuntime();
}

statement::StatementTelemetry TelemetryRuntime::statement_observer(models::StatementType statement_type,
                                                                   models::OperationType operation_type) const {
  if (!connection_->session()) return statement::StatementTelemetry::noop();
  return statement::StatementTelemetry::create(connection_, statement_type, operation_type);
}

}  // namespace telemetry::runtime
