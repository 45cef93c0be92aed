#pragma once
// HTTP, TLS and proxy settings. Member initialisers are the defaults a session
// gets when the caller gives no record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace config {

// Raw bytes, such as PEM text.
using Bytes = std::vector<std::uint8_t>;

struct HttpConfig {
  // Extra headers for every request, in the caller's order.
  std::vector<std::pair<std::string, std::string>> custom_headers{};
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds retry_overall_timeout = std::chrono::seconds(900);
  std::chrono::nanoseconds retry_min_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_max_wait = std::chrono::seconds(60);
  // Idle connections kept per host.
  std::size_t max_connections = 100;
  // Retries after the first attempt.
  std::uint32_t retry_max_attempts = 5;

  bool operator==(const HttpConfig&) const = default;
};

struct TlsConfig {
  std::optional<Bytes> custom_ca_cert{};
  std::optional<Bytes> client_cert_pem{};
  std::optional<Bytes> client_key_pem{};  // secret
  bool allow_self_signed = false;
  bool allow_hostname_mismatch = false;

  bool operator==(const TlsConfig&) const = default;
};

struct ProxyConfig {
  std::optional<std::string> url{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};  // secret
  // Comma-separated host list.
  std::optional<std::string> bypass_hosts{};

  bool operator==(const ProxyConfig&) const = default;
};

}  // namespace config
