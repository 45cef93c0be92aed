#pragma once
// The keyword arguments of Session, checked and turned into the configuration
// records handed to the session builder. Pure C++: the caller converts the
// Python values, so refusals here are the texts of ValueError.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth.hpp"
#include "checked.hpp"
#include "config/auth_config.hpp"
#include "config/http_config.hpp"
#include "config/result_config.hpp"
#include "config/session_config.hpp"
#include "config/telemetry_config.hpp"
#include "telemetry/models.hpp"

namespace python_binding::session {


// Every keyword argument but host and http_path; absent when not given.
struct SessionArguments {
  std::optional<std::string> auth_type;
  auth::AuthArguments auth;

  std::optional<std::string> tls_ca_cert;  // PEM
  bool tls_skip_verify = false;
  bool tls_skip_hostname_verify = false;
  std::optional<std::string> tls_client_cert;  // PEM
  std::optional<std::string> tls_client_key;   // PEM, secret

  std::optional<double> request_timeout_secs;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> retry_min_wait_secs;
  std::optional<std::uint64_t> retry_max_wait_secs;
  std::optional<std::uint32_t> retry_max_attempts;  // attempts, the first one included
  std::optional<std::uint64_t> retry_overall_timeout_secs;
  std::optional<std::vector<std::pair<std::string, std::string>>> http_headers;

  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<config::SessionConf> session_conf;

  // The client description; each member absent unless given.
  telemetry::models::DriverSystemConfiguration client;

  bool complex_types_as_json = false;
  bool intervals_as_string = false;

  bool telemetry_enabled = false;
  std::optional<std::uint64_t> telemetry_batch_size;
  std::optional<std::uint64_t> telemetry_flush_interval_ms;
  std::optional<std::uint32_t> telemetry_max_retries;
  std::optional<std::uint64_t> telemetry_retry_delay_ms;
  std::optional<std::uint64_t> telemetry_close_flush_timeout_ms;
  std::optional<bool> telemetry_circuit_breaker_enabled;
  std::optional<std::uint32_t> telemetry_circuit_breaker_threshold;
  std::optional<std::uint64_t> telemetry_circuit_breaker_timeout_ms;
};

// The records for the session builder. An absent record is not handed over,
// so the builder's own defaults apply to it.
struct SessionRecords {
  config::AuthConfig auth;
  std::optional<config::TlsConfig> tls;
  std::optional<config::HttpConfig> http;
  std::optional<config::TelemetryConfig> telemetry;
  std::optional<telemetry::models::DriverSystemConfiguration> driver_system_configuration;
  std::optional<config::DefaultOpts> defaults;
  std::optional<config::SessionConf> session_conf;
  std::optional<config::ResultConfig> result;
};

// Checks the arguments in the constructor's order and builds the records; the
// first refusal wins.
Checked<SessionRecords> build_session_records(SessionArguments args);

// A request timeout in seconds, rounded to the nearest nanosecond (ties to
// even); zero (either sign) means none.
Checked<std::optional<std::chrono::nanoseconds>> request_timeout_from_secs(double secs);

}  // namespace python_binding::session
