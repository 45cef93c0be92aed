/*
 * Builds the debug forms of the HTTP client's settings and converts the public TLS settings into
 * this layer's TlsConfig. HttpClientConfig::debug_string nests the proxy and TLS forms inside its
 * own. An unset optional prints as "none", PEM bytes print only as their length, and the client
 * key, proxy password and credential custom headers print as fixed redaction markers.
 */
#include "client/http/config.hpp"

#include <fmt/format.h>

#include "client/retry.hpp"
#include "util/redact.hpp"
#include "util/text.hpp"

namespace client::http {

namespace {

// The text used for every unset optional in all three debug forms.
constexpr std::string_view kAbsent = "none";

// Three cases: nullopt gives "none", optional(true) gives "true" and optional(false) gives
// "false".
std::string flag_text(const std::optional<bool>& flag) {
  return flag ? (*flag ? "true" : "false") : std::string(kAbsent);
}

std::string text_or_absent(const std::optional<std::string>& text) {
  return text ? util::text::debug_quote(*text) : std::string(kAbsent);
}

// Only the length is printed, so PEM content never reaches a log: a 1200-byte certificate prints
// "<1200 bytes>".
std::string size_or_absent(const std::optional<Bytes>& bytes) {
  return bytes ? fmt::format("<{} bytes>", bytes->size()) : std::string(kAbsent);
}

}  // namespace

// Only the custom CA, client certificate, client key and the two allow flags are copied, so
// trusted_certificate_path and enabled stay unset here.
TlsConfig TlsConfig::from_public(const config::TlsConfig& tls) {
  TlsConfig out;
  out.trusted_certificate_pem = tls.custom_ca_cert;
  out.client_cert_pem = tls.client_cert_pem;
  out.client_key_pem = tls.client_key_pem;
  out.allow_self_signed = tls.allow_self_signed;
  out.allow_hostname_mismatch = tls.allow_hostname_mismatch;
  return out;
}

std::string TlsConfig::debug_string() const {
  return fmt::format(
      "TlsConfig {{ enabled: {}, allow_self_signed: {}, allow_hostname_mismatch: {}, "
      "trusted_certificate_path: {}, trusted_certificate_pem: {}, client_cert_pem: {}, client_key_pem: {} }}",
      flag_text(enabled), flag_text(allow_self_signed), flag_text(allow_hostname_mismatch),
      trusted_certificate_path ? util::text::debug_quote(trusted_certificate_path->string()) : std::string(kAbsent),
      size_or_absent(trusted_certificate_pem), size_or_absent(client_cert_pem),
      client_key_pem ? "<redacted>" : kAbsent);
}

// The URL goes through redact_userinfo before quoting, so credentials embedded in it are hidden;
// the username is shown as it is.
std::string ProxyConfig::debug_string() const {
  return fmt::format("ProxyConfig {{ url: {}, username: {}, password: {}, bypass_hosts: {} }}",
                     url ? util::text::debug_quote(util::redact::redact_userinfo(*url)) : std::string(kAbsent),
                     text_or_absent(username), password ? "[REDACTED]" : kAbsent,
                     text_or_absent(bypass_hosts));
}

std::string HttpClientConfig::debug_string() const {
  std::string headers;
  // The separator goes before every pair but the first. Names are compared ignoring ASCII case, so
  // "AUTHORIZATION" is redacted too.
  for (const auto& [name, value] : custom_headers) {
    if (!headers.empty()) headers += ", ";
    // Credentials given as custom headers are secrets like any other.
    bool secret = util::text::equals_ignore_ascii_case(name, "authorization") ||
                  util::text::equals_ignore_ascii_case(name, "proxy-authorization");
    headers += fmt::format("({}, {})", util::text::debug_quote(name),
                           secret ? std::string("[REDACTED]") : util::text::debug_quote(value));
  }
  return fmt::format(
      "HttpClientConfig {{ connect_timeout: {}, read_timeout: {}, max_connections_per_host: {}, user_agent: {}, "
      "proxy: {}, tls: {}, org_id: {}, custom_headers: [{}] }}",
      util::text::debug_duration(connect_timeout), util::text::debug_duration(read_timeout), max_connections_per_host,
      util::text::debug_quote(user_agent), proxy.debug_string(), tls.debug_string(), text_or_absent(org_id),
      headers);
}

}  // namespace client::http
