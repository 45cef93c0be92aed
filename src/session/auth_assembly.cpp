/*
 * Turns a session's auth configuration into a provider. build_base_auth_provider visits the
 * configured variant with BaseProvider, which refuses empty credentials and the two reserved kinds
 * and otherwise builds the matching provider with the shared HTTP client and stop token.
 * build_auth_provider then wraps that result in a federation provider. When fields are absent, the
 * machine kinds fall back to default scopes and browser login falls back to resolve_u2m_bundle's
 * defaults.
 */
#include "session/auth_assembly.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/oauth/azure.hpp"
#include "auth/oauth/cache_crypto.hpp"
#include "auth/oauth/federation.hpp"
#include "auth/oauth/jwt_m2m.hpp"
#include "auth/oauth/m2m.hpp"
#include "auth/oauth/u2m.hpp"
#include "auth/pat.hpp"
#include "client/http/client.hpp"

namespace session {

namespace {

using config::AuthConfig;
using kernel_error::Error;

Error invalid(std::string_view message) { return Error::invalid_argument().message(message); }

// Used when a browser login sets no callback_timeout.
constexpr std::chrono::seconds kDefaultCallbackTimeout{120};

// Scopes of both machine kinds when none are configured (an empty list is kept).
std::vector<std::string> default_m2m_scopes() { return {"all-apis"}; }

// Visitor with one overload per credential kind, each giving a provider or an error. It holds the
// HTTP client by reference, which stays valid only for the visit in build_base_auth_provider.
struct BaseProvider {
  std::string_view host;
  const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client;
  std::stop_token stop;

  Result<std::shared_ptr<auth::AuthProvider>> operator()(const AuthConfig::Pat& pat) const {
    // An empty token is refused before any provider exists.
    if (pat.token.empty()) return Err(invalid("AuthConfig::Pat token must not be empty"));
    return std::make_shared<auth::pat::PersonalAccessToken>(pat.token);
  }
  Result<std::shared_ptr<auth::AuthProvider>> operator()(const AuthConfig::OAuthM2M& m2m) const {
    if (m2m.client_id.empty() || m2m.client_secret.empty())
      return Err(invalid("AuthConfig::OAuthM2M requires non-empty client_id and client_secret"));
    // An absent scope list becomes all-apis, but a present empty list is passed on unchanged. A
    // constructor failure becomes this call's result.
    KERNEL_ASSIGN_OR_RETURN(auto provider, auth::oauth::m2m::ClientCredentialsProvider::new_with_full_config(
                                               host, m2m.client_id, m2m.client_secret,
                                               m2m.scopes.value_or(default_m2m_scopes()), m2m.token_endpoint,
                                               http_client, stop));
    return std::shared_ptr<auth::AuthProvider>(std::move(provider));
  }
  Result<std::shared_ptr<auth::AuthProvider>> operator()(const AuthConfig::OAuthU2M& u2m) const {
    auto bundle = resolve_u2m_bundle(u2m.client_id, u2m.redirect_ports, u2m.scopes);
    // An absent token_cache is replaced by a default-constructed TokenCacheConfig before the
    // passphrase is resolved, with derived_passphrase handed to resolve.
    auto passphrase = u2m.token_cache.value_or(config::TokenCacheConfig{})
                          .resolve(auth::oauth::cache_crypto::derived_passphrase);
    KERNEL_ASSIGN_OR_RETURN(auto provider,
                            auth::oauth::u2m::AuthorizationCodeProvider::new_with_full_config(
                                host, std::move(bundle.client_id), std::move(bundle.scopes),
                                std::move(bundle.ports), u2m.callback_timeout.value_or(kDefaultCallbackTimeout),
                                u2m.token_endpoint, /*open_browser=*/true, std::move(passphrase), http_client, stop));
    return std::shared_ptr<auth::AuthProvider>(std::move(provider));
  }
  Result<std::shared_ptr<auth::AuthProvider>> operator()(const AuthConfig::AzureServicePrincipal& azure) const {
    // Tenant id and workspace resource id are passed through unchecked; only the client id and
    // secret must be non-empty.
    if (azure.azure_client_id.empty() || azure.azure_client_secret.empty())
      return Err(invalid(
          "AuthConfig::AzureServicePrincipal requires non-empty azure_client_id and azure_client_secret"));
    KERNEL_ASSIGN_OR_RETURN(auto provider, auth::oauth::azure::AzureServicePrincipalProvider::new_(
                                               host, azure.azure_client_id, azure.azure_client_secret,
                                               azure.azure_tenant_id, azure.azure_workspace_resource_id,
                                               http_client, stop));
    return std::shared_ptr<auth::AuthProvider>(std::move(provider));
  }
  Result<std::shared_ptr<auth::AuthProvider>> operator()(const AuthConfig::OAuthM2MPrivateKey& jwt) const {
    // Key passphrase and algorithm are not checked here; only the three identifying fields must be
    // non-empty.
    if (jwt.client_id.empty() || jwt.jwt_key_file.empty() || jwt.jwt_kid.empty())
      return Err(invalid(
          "AuthConfig::OAuthM2MPrivateKey requires non-empty client_id, jwt_key_file, and jwt_kid"));
    KERNEL_ASSIGN_OR_RETURN(auto provider, auth::oauth::jwt_m2m::JwtClientCredentialsProvider::new_(
                                               jwt.client_id, jwt.jwt_kid, jwt.jwt_key_file, jwt.jwt_passphrase,
                                               jwt.jwt_algorithm, jwt.scopes.value_or(default_m2m_scopes()),
                                               jwt.token_endpoint, host, http_client, stop));
    return std::shared_ptr<auth::AuthProvider>(std::move(provider));
  }
  Result<std::shared_ptr<auth::AuthProvider>> operator()(const AuthConfig::OAuthFederation&) const {
    // Federation is refused as a base kind; it comes only from the layer that build_auth_provider
    // adds.
    return Err(invalid("AuthConfig::OAuthFederation is reserved for v0.1; not yet wired"));
  }
  Result<std::shared_ptr<auth::AuthProvider>> operator()(const AuthConfig::External&) const {
    // A caller-supplied provider is never used.
    return Err(invalid("AuthConfig::External is reserved; v0 wires PAT + OAuthM2M + OAuthU2M only"));
  }
};

// Yields identity_federation_client_id from whichever config kind has that member, detected at
// compile time by the requires check, and nullopt for kinds without it.
std::optional<std::string> identity_federation_client_id(const AuthConfig& auth) {
  return std::visit(
      [](const auto& kind) -> std::optional<std::string> {
        if constexpr (requires { kind.identity_federation_client_id; })
          return kind.identity_federation_client_id;
        else
          return std::nullopt;
      },
      static_cast<const config::AuthConfigVariant&>(auth));
}

}  // namespace

U2mBundle resolve_u2m_bundle(std::optional<std::string> client_id, std::optional<std::vector<std::uint16_t>> ports,
                             std::optional<std::vector<std::string>> scopes) {
  // Each absent option takes its default; value_or on the moved optional moves a present value
  // out.
  U2mBundle bundle{.client_id = std::move(client_id).value_or("selvandrix-sql-connector"),
                   .ports = std::move(ports).value_or(std::vector<std::uint16_t>{}),
                   .scopes = std::move(scopes).value_or(std::vector<std::string>{"sql", "offline_access"})};
  // An empty port list, given or defaulted, becomes 8030 to 8034, unlike scopes, where a given
  // empty list stays empty. For example, ports={} gives five ports, while scopes={} gives none.
  if (bundle.ports.empty()) bundle.ports = {8030, 8031, 8032, 8033, 8034};
  return bundle;
}

Result<std::shared_ptr<auth::AuthProvider>> build_base_auth_provider(
    std::string_view host, const config::SessionConfig& config,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop) {
  // The cast selects AuthConfig's variant base so std::visit dispatches to one BaseProvider
  // overload.
  return std::visit(BaseProvider{host, http_client, std::move(stop)}, static_cast<const config::AuthConfigVariant&>(config.auth));
}

Result<std::shared_ptr<auth::AuthProvider>> build_auth_provider(
    std::string_view host, const config::SessionConfig& config,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop) {
  // Any base failure returns before a federation layer is built.
  KERNEL_ASSIGN_OR_RETURN(auto base, build_base_auth_provider(host, config, http_client, stop));
  // stop goes only to the base provider's construction; the federation layer is not given it.
  return std::shared_ptr<auth::AuthProvider>(auth::oauth::federation::FederationProvider::new_(
      std::move(base), host, identity_federation_client_id(config.auth), http_client));
}

}  // namespace session
