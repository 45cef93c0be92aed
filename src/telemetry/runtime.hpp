#pragma once
// A session's telemetry: connection events (session creation and deletion)
// and the statement observers of its statements and metadata calls. No
// operation fails or blocks the caller on the network.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/auth_config.hpp"
#include "config/connection_config.hpp"
#include "config/telemetry_config.hpp"
#include "kernel_error/error.hpp"
#include "telemetry/exporter.hpp"
#include "telemetry/models.hpp"
#include "telemetry/statement.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace telemetry::runtime {

// What every event of one connection repeats.
struct TelemetrySessionContext {
  models::DriverConnectionParameters driver_connection_params{};
  std::string session_id{};
  std::string auth_type{};
  models::DriverSystemConfiguration system_configuration{};
  std::int64_t workspace_id = 0;
};

// The telemetry of one connection; safe to use from any thread.
class ConnectionTelemetry {
 public:
  virtual ~ConnectionTelemetry() = default;

  // Nothing for a connection without telemetry.
  virtual std::shared_ptr<const TelemetrySessionContext> session() const = 0;
  // Both emits only queue the event and return at once.
  virtual void emit_operation(models::OperationType operation, std::chrono::nanoseconds latency,
                              const kernel_error::Error* error = nullptr) = 0;
  virtual void emit_statement_operation(statement::StatementTelemetryState state, std::chrono::nanoseconds latency,
                                        const kernel_error::Error* error = nullptr) = 0;
  // Ends the connection's use of the host's shared client: a flush bounded by
  // the close-flush timeout, then the release. Later calls do nothing.
  virtual void finish(std::stop_token stop = {}) = 0;
};

class NoOpConnectionTelemetry final : public ConnectionTelemetry {
 public:
  std::shared_ptr<const TelemetrySessionContext> session() const override { return nullptr; }
  void emit_operation(models::OperationType, std::chrono::nanoseconds, const kernel_error::Error*) override {}
  void emit_statement_operation(statement::StatementTelemetryState, std::chrono::nanoseconds,
                                const kernel_error::Error*) override {}
  void finish(std::stop_token) override {}
};

// "{host}/telemetry-ext", with "https://" unless the host names http or https.
std::string telemetry_endpoint(std::string_view host);

// The organisation id as a signed 64-bit decimal ("+7", "-42"); 0 when
// absent, malformed or out of range.
std::int64_t parse_workspace_id(const std::optional<std::string>& org_id);

// Error kind name and SQLSTATE only: no message or other member of the error.
models::DriverErrorInfo sanitize_error(const kernel_error::Error& error);

class TelemetryRuntime {
 public:
  // Telemetry off unless enabled with a non-zero batch size, flush interval
  // and close-flush timeout. The session shares its host's client with the
  // sessions that authenticate as the same principal (same kind and
  // credentials; a browser login shares with none). Must run inside a run
  // time: a new host client runs its timer there. Never fails.
  static TelemetryRuntime from_config(const config::TelemetryConfig& settings,
                                      const config::ConnectionConfig& connection, const config::AuthConfig& auth,
                                      std::optional<models::DriverSystemConfiguration> system_configuration,
                                      std::shared_ptr<::client::http::SelvandrixHttpClient> http_client,
                                      std::string session_id);

  // from_config with the exporter given (wrapped in a breaker as the settings say).
  static TelemetryRuntime with_exporter(const config::TelemetryConfig& settings,
                                        const config::ConnectionConfig& connection, const config::AuthConfig& auth,
                                        std::optional<models::DriverSystemConfiguration> system_configuration,
                                        std::shared_ptr<exporter::TelemetryExporter> exporter, std::string session_id);

  // An observer for one statement or metadata call; a no-op one when the
  // connection has no telemetry.
  statement::StatementTelemetry statement_observer(models::StatementType statement_type,
                                                   models::OperationType operation_type) const;

  const std::shared_ptr<ConnectionTelemetry>& connection() const { return connection_; }

  explicit TelemetryRuntime(std::shared_ptr<ConnectionTelemetry> connection = std::make_shared<NoOpConnectionTelemetry>())
      : connection_(std::move(connection)) {}

 private:
  std::shared_ptr<ConnectionTelemetry> connection_;
};

}  // namespace telemetry::runtime
