#pragma once
// The authentication provider of a session, built from its AuthConfig and
// always wrapped in the token-federation layer.
#include <memory>
#include <stop_token>
#include <string_view>

#include "auth/provider.hpp"
#include "config/session_config.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace session {

// The provider for the configured credential kind, before federation. May
// send the requests its provider needs to be built (authorization-server
// metadata, the tenant probe). Refuses empty credentials, the reserved kinds,
// and the browser login, which this build has no provider for yet.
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
