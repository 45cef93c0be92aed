#pragma once
// The authentication choice of a session and its credentials.
//
// Texts that are "optional" may be absent; absent and present-but-empty are
// different values and are kept apart. Secrets (token, client_secret,
// azure_client_secret, jwt_passphrase, the token-cache passphrase) must never
// reach a log, a debug form or an error message.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace auth { class AuthProvider; }

namespace config {

// The token-cache switch of the browser login.
struct TokenCacheConfig {
  std::optional<std::string> passphrase{};  // secret
  bool enabled = true;

  // The cache's pass phrase: none when the cache is off; the caller's, exactly
  // as given, when it is not blank; else the one `default_passphrase` makes.
  std::optional<std::string> resolve(const std::function<std::string()>& default_passphrase) const;

  bool operator==(const TokenCacheConfig&) const = default;
};

namespace auth_variants {

struct Pat {
  std::string token{};  // not empty
  std::optional<std::string> identity_federation_client_id{};
};

struct OAuthM2M {
  std::string client_id{};                           // not empty
  std::string client_secret{};                       // not empty
  std::optional<std::vector<std::string>> scopes{};  // absent: the provider's defaults
  std::optional<std::string> token_endpoint{};       // present: used instead of discovery
  std::optional<std::string> identity_federation_client_id{};
};

struct OAuthU2M {
  std::optional<std::string> client_id{};
  std::optional<std::vector<std::string>> scopes{};
  std::optional<std::vector<std::uint16_t>> redirect_ports{};
  std::optional<std::chrono::nanoseconds> callback_timeout{};
  std::optional<TokenCacheConfig> token_cache{};
  std::optional<std::string> token_endpoint{};
  std::optional<std::string> identity_federation_client_id{};
};

struct AzureServicePrincipal {
  std::string azure_client_id{};                             // not empty
  std::string azure_client_secret{};                         // not empty
  std::optional<std::string> azure_tenant_id{};              // never empty when present
  std::optional<std::string> azure_workspace_resource_id{};  // never empty when present
  std::optional<std::string> identity_federation_client_id{};
};

struct OAuthM2MPrivateKey {
  std::string client_id{};                      // not empty
  std::string jwt_key_file{};                   // not empty: path of the PEM private key
  std::string jwt_kid{};                        // not empty
  std::optional<std::string> jwt_passphrase{};  // for an encrypted key
  std::optional<std::string> jwt_algorithm{};
  std::optional<std::vector<std::string>> scopes{};
  std::optional<std::string> token_endpoint{};
};

// Reserved: three texts that nothing reads; session open refuses this choice.
struct OAuthFederation {
  std::array<std::string, 3> reserved{};
};

// Reserved: a caller-supplied provider; session open refuses this choice.
struct External {
  std::shared_ptr<auth::AuthProvider> provider{};
};

}  // namespace auth_variants

using AuthConfigVariant =
    std::variant<auth_variants::Pat, auth_variants::OAuthM2M, auth_variants::OAuthU2M,
                 auth_variants::AzureServicePrincipal, auth_variants::OAuthM2MPrivateKey,
                 auth_variants::OAuthFederation, auth_variants::External>;

// A std::variant (std::visit, std::get and std::holds_alternative work on it)
// with validating constructors for the choices the front doors build from
// caller input. Each constructor checks its required texts in parameter order
// and fails with InvalidArgument on the first one that is absent or empty
// (white space counts as content).
struct AuthConfig : AuthConfigVariant {
  using Pat = auth_variants::Pat;
  using OAuthM2M = auth_variants::OAuthM2M;
  using OAuthU2M = auth_variants::OAuthU2M;
  using AzureServicePrincipal = auth_variants::AzureServicePrincipal;
  using OAuthM2MPrivateKey = auth_variants::OAuthM2MPrivateKey;
  using OAuthFederation = auth_variants::OAuthFederation;
  using External = auth_variants::External;

  using AuthConfigVariant::AuthConfigVariant;

  static Result<AuthConfig> pat(std::optional<std::string> token,
                                std::optional<std::string> identity_federation_client_id);

  static Result<AuthConfig> oauth_m2m(std::optional<std::string> client_id,
                                      std::optional<std::string> client_secret,
                                      std::optional<std::vector<std::string>> scopes,
                                      std::optional<std::string> token_endpoint,
                                      std::optional<std::string> identity_federation_client_id);

  // An empty tenant id or workspace resource id is stored as absent.
  static Result<AuthConfig> azure_service_principal(
      std::optional<std::string> azure_client_id, std::optional<std::string> azure_client_secret,
      std::optional<std::string> azure_tenant_id,
      std::optional<std::string> azure_workspace_resource_id,
      std::optional<std::string> identity_federation_client_id);

  static Result<AuthConfig> oauth_m2m_private_key(std::optional<std::string> client_id,
                                                  std::optional<std::string> jwt_key_file,
                                                  std::optional<std::string> jwt_kid,
                                                  std::optional<std::string> jwt_passphrase,
                                                  std::optional<std::string> jwt_algorithm,
                                                  std::optional<std::vector<std::string>> scopes,
                                                  std::optional<std::string> token_endpoint);
};

}  // namespace config
