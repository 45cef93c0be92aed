#pragma once
// The authentication provider of a session, built from its AuthConfig and
// always wrapped in the token-federation layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <stop_token>
#include <string_view>

#include "auth/provider.hpp"
#include "config/session_config.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace session {

// The browser login's client id, callback ports and scopes.
struct U2mBundle {
  std::string client_id;
  std::vector<std::uint16_t> ports;
  std::vector<std::string> scopes;
};

// Defaults for what is absent: the client id "selvandrix-sql-connector", the
// ports 8030 to 8034 (also for an empty list), the scopes "sql" and
// "offline_access" (an empty list is kept).
U2mBundle resolve_u2m_bundle(std::optional<std::string> client_id, std::optional<std::vector<std::uint16_t>> ports,
                             std::optional<std::vector<std::string>> scopes);

// The provider for the configured credential kind, before federation. May
// send the requests its provider needs to be built (authorization-server
// metadata, the tenant probe). Refuses empty credentials and the reserved kinds.
// A browser login opens no browser here: that happens at the first request.
Result<std::shared_ptr<auth::AuthProvider>> build_base_auth_provider(
    std::string_view host, const config::SessionConfig& config,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop = {});

// The base provider inside a federation layer that holds the HTTP client only
// weakly (the client owns the provider). Must run where the session's run time
// is current: the layer keeps that handle for its exchanges.
Result<std::shared_ptr<auth::AuthProvider>> build_auth_provider(
    std::string_view host, const config::SessionConfig& config,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop = {});

}  // namespace session
