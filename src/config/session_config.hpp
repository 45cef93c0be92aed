#pragma once
// The records a caller fills for one session, and the assembled configuration
// that session open completes with defaults and the session keeps for life.
#include <optional>
#include <string>

#include "config/auth_config.hpp"
#include "config/connection_config.hpp"
#include "config/http_config.hpp"
#include "config/result_config.hpp"
#include "config/telemetry_config.hpp"

namespace config {

struct LoggingConfig {
  std::optional<std::string> level{};  // a level name or a filter directive
  std::optional<std::string> log_file{};

  bool operator==(const LoggingConfig&) const = default;
};

struct DefaultOpts {
  std::optional<std::string> catalog{};
  std::optional<std::string> schema{};
  // Makes autocommit, commit and rollback do nothing.
  bool ignore_transactions = true;

  bool operator==(const DefaultOpts&) const = default;
};

struct SessionConfig {
  AuthConfig auth{};
  ConnectionConfig connection{};
  HttpConfig http{};
  TlsConfig tls{};
  std::optional<ProxyConfig> proxy{};
  LoggingConfig logging{};
  std::optional<DefaultOpts> defaults{};
  std::optional<telemetry::models::DriverSystemConfiguration> driver_system_configuration{};
  TelemetryConfig telemetry{};
  SessionConf session_conf{};  // what remains after the client-side result knobs are taken out
  ResultConfig result{};
};

}  // namespace config
