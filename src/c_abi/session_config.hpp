#pragma once
// The session configuration handle of the C interface: what a C caller sets
// before opening a session, and the conversions session open applies to it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/auth_config.hpp"
#include "config/http_config.hpp"
#include "config/result_config.hpp"
#include "config/telemetry_config.hpp"
#include "selvandrix_sql_kernel.h"
#include "telemetry/models.hpp"
#include "util/result.hpp"

namespace c_abi::session {

// Texts are kept exactly as given; normalising and parsing wait for session open.
namespace spec_variants {
struct Warehouse {
  std::string host;
  std::string warehouse_id;
};
struct HttpPath {
  std::string host;
  std::string http_path;
};

// Secrets (token, client secrets, passphrase) must never reach a log.
struct Pat {
  std::string token;
};
struct M2m {
  std::string client_id;
  std::string client_secret;
};
struct M2mJwt {
  std::string client_id;
  std::string jwt_key_file;
  std::string jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::string> scopes;  // comma-separated
  std::optional<std::string> token_url;
};
struct U2m {
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> redirect_port;  // never 0
  std::optional<std::string> scopes;           // comma-separated
};
struct AzureSp {
  std::string azure_client_id;
  std::string azure_client_secret;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
};
}  // namespace spec_variants

struct ConnectionSpec : std::variant<spec_variants::Warehouse, spec_variants::HttpPath> {
  using Warehouse = spec_variants::Warehouse;
  using HttpPath = spec_variants::HttpPath;
  using variant::variant;
};

struct AuthSpec : std::variant<spec_variants::Pat, spec_variants::M2m, spec_variants::M2mJwt,
                               spec_variants::U2m, spec_variants::AzureSp> {
  using Pat = spec_variants::Pat;
  using M2m = spec_variants::M2m;
  using M2mJwt = spec_variants::M2mJwt;
  using U2m = spec_variants::U2m;
  using AzureSp = spec_variants::AzureSp;
  using variant::variant;
};

struct ProxySpec {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret
  std::optional<std::string> bypass_hosts;
};

// The client key is present exactly when the client certificate is.
using TlsSpec = config::TlsConfig;

struct RetrySpec {
  std::chrono::nanoseconds min_wait{};  // above zero
  std::chrono::nanoseconds max_wait{};  // not below min_wait
  std::optional<std::chrono::nanoseconds> overall_timeout;
  std::uint32_t max_retries = 0;  // retries after the first attempt; at most MAX_RETRIES
};

// Keeps retries + 1 attempts within 32 bits.
inline constexpr std::uint32_t MAX_RETRIES = 4294967294u;

// Comma-separated scopes: pieces trimmed of white space, empty ones dropped.
std::vector<std::string> parse_scopes(std::string_view text);

// The authentication record for session open, or the error of its constructor.
// An empty token endpoint counts as absent.
Result<config::AuthConfig> auth_spec_to_config(AuthSpec auth, std::optional<std::string> token_endpoint,
                                               std::optional<std::string> oauth_scopes,
                                               std::optional<std::string> identity_federation_client_id,
                                               config::TokenCacheConfig token_cache);

// A complete HTTP record: what is not given gets session open's defaults.
config::HttpConfig merge_http_config(std::vector<std::pair<std::string, std::string>> custom_headers,
                                     std::optional<std::chrono::nanoseconds> request_timeout,
                                     std::optional<std::size_t> max_connections,
                                     const std::optional<RetrySpec>& retry);

}  // namespace c_abi::session

// Completes the public header's opaque handle.
struct KernelSessionConfig {
  std::optional<c_abi::session::ConnectionSpec> connection;
  std::optional<c_abi::session::AuthSpec> auth;
  std::optional<std::string> identity_federation_client_id;
  std::optional<std::string> oauth_token_endpoint;
  std::optional<std::string> oauth_scopes;  // raw, comma-separated
  config::TokenCacheConfig token_cache;     // enabled, no passphrase
  std::optional<c_abi::session::ProxySpec> proxy;
  c_abi::session::TlsSpec tls;
  std::optional<std::chrono::nanoseconds> request_timeout;
  std::optional<std::size_t> max_connections;
  std::optional<c_abi::session::RetrySpec> retry;
  std::vector<std::pair<std::string, std::string>> custom_headers;
  config::SessionConf session_conf;
  config::ResultConfig result;
  bool ignore_transactions = true;
  std::optional<telemetry::models::DriverSystemConfiguration> driver_system_configuration;
  config::TelemetryConfig telemetry;
};

namespace c_abi::session {
using KernelSessionConfig = ::KernelSessionConfig;
}  // namespace c_abi::session
