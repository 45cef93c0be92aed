#pragma once
// Settings of the session's HTTP client. Debug forms never show a secret.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/http_config.hpp"
#include "util/version.hpp"

namespace client::http {

using Bytes = std::vector<std::uint8_t>;

struct TlsConfig {
  std::optional<std::filesystem::path> trusted_certificate_path{};  // PEM file of extra roots
  std::optional<Bytes> trusted_certificate_pem{};                   // PEM text of extra roots
  std::optional<Bytes> client_cert_pem{};                           // mTLS certificate (chain)
  std::optional<Bytes> client_key_pem{};                            // mTLS private key: secret
  std::optional<bool> enabled{};                  // only an explicit false matters (a warning)
  std::optional<bool> allow_self_signed{};        // explicit true: no certificate validation
  std::optional<bool> allow_hostname_mismatch{};  // explicit true: no host-name check

  static TlsConfig from_public(const config::TlsConfig& tls);

  bool operator==(const TlsConfig&) const = default;
  // PEM bytes as "<N bytes>", the key as "<redacted>".
  std::string debug_string() const;
};

struct ProxyConfig {
  std::optional<std::string> url{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};      // secret: shown as "[REDACTED]"
  std::optional<std::string> bypass_hosts{};  // comma-separated, NO_PROXY syntax

  bool operator==(const ProxyConfig&) const = default;
  std::string debug_string() const;
};

struct HttpClientConfig {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(120);  // whole request, body included
  std::size_t max_connections_per_host = 100;                         // idle pooled connections
  std::string user_agent{util::version::kUserAgent};
  ProxyConfig proxy{};
  TlsConfig tls{};
  std::optional<std::string> org_id{};
  std::vector<std::pair<std::string, std::string>> custom_headers{};

  bool operator==(const HttpClientConfig&) const = default;
  std::string debug_string() const;
};

}  // namespace client::http
