/*
 * Turns the Python authentication arguments into one config::AuthConfig record chosen by
 * auth_type. build_auth_config sends the shared AuthArguments to one builder per type. Each
 * builder checks the fields that type needs, moves them into an AuthConfig factory or struct, and
 * turns any factory error into a refusal carrying its text. Fields the chosen builder does not
 * read stay in args and are dropped with it.
 */
#include "auth.hpp"

#include <algorithm>
#include <utility>

#include "util/text.hpp"
#include "util/time.hpp"

namespace python_binding::auth {
namespace {

using config::AuthConfig;

// A missing token and an empty one get distinct messages. The federation client id passes through
// as given, present or not.
Checked<AuthConfig> pat(AuthArguments& args) {
  if (!args.access_token) return refuse("auth_type='pat' requires access_token");
  if (args.access_token->empty()) return refuse("access_token must not be empty");
  auto record = AuthConfig::pat(std::move(args.access_token), std::move(args.identity_federation_client_id));
  if (!record) return refuse(record.error().to_string());
  return std::move(*record);
}

Checked<AuthConfig> oauth_m2m(AuthArguments& args) {
  // non_empty treats absent and "" alike, so client_id="" gets the same "requires client_id"
  // message. The error is moved out and rewrapped because Checked<std::string> and
  // Checked<AuthConfig> hold different value types.
  auto client_id = non_empty(std::move(args.client_id), "auth_type='oauth-m2m' requires client_id");
  if (!client_id) return std::unexpected(std::move(client_id).error());
  auto client_secret = non_empty(std::move(args.client_secret), "auth_type='oauth-m2m' requires client_secret");
  if (!client_secret) return std::unexpected(std::move(client_secret).error());
  auto record = AuthConfig::oauth_m2m(std::move(*client_id), std::move(*client_secret), std::move(args.oauth_scopes),
                                      std::move(args.token_url), std::move(args.identity_federation_client_id));
  if (!record) return refuse(record.error().to_string());
  return std::move(*record);
}

// Checks run in order client_id, jwt_key_file, jwt_kid, and only the first one missing is
// reported. Unlike the other factories, this one gets no identity_federation_client_id, and its
// error is read from message_text rather than to_string.
Checked<AuthConfig> oauth_m2m_jwt(AuthArguments& args) {
  auto client_id = non_empty(std::move(args.client_id), "auth_type='oauth-m2m-jwt' requires client_id");
  if (!client_id) return std::unexpected(std::move(client_id).error());
  auto key_file = non_empty(std::move(args.jwt_key_file), "auth_type='oauth-m2m-jwt' requires jwt_key_file");
  if (!key_file) return std::unexpected(std::move(key_file).error());
  auto kid = non_empty(std::move(args.jwt_kid), "auth_type='oauth-m2m-jwt' requires jwt_kid");
  if (!kid) return std::unexpected(std::move(kid).error());
  // The key file is read at open, not here.
  auto record = AuthConfig::oauth_m2m_private_key(std::move(*client_id), std::move(*key_file), std::move(*kid),
                                                  std::move(args.jwt_passphrase), std::move(args.jwt_algorithm),
                                                  std::move(args.oauth_scopes), std::move(args.token_url));
  if (!record) return refuse(record.error().message_text);
  return std::move(*record);
}

// client_id may be omitted, which selects the default application, but it may not be given as an
// empty string.
Checked<AuthConfig> oauth_u2m(AuthArguments& args) {
  if (args.client_id && args.client_id->empty())
    return refuse(
        "auth_type='oauth-u2m' client_id must be non-empty when set; omit it to use the default "
        "'selvandrix-sql-python'");
  // An optional compared with 0u is true only when a value is present and equals zero; an omitted
  // timeout compares unequal and passes.
  if (args.oauth_callback_timeout_secs == 0u)
    return refuse(
        "auth_type='oauth-u2m' oauth_callback_timeout_secs must be > 0 when set (0 would time out the browser flow "
        "immediately); omit it for the default");
  if (args.redirect_ports && args.redirect_ports->empty())
    return refuse("auth_type='oauth-u2m' redirect_ports must be non-empty when set; omit it for the default");
  // A zero anywhere in the list refuses, e.g. [8020, 0]. The empty-list case was already refused
  // above.
  if (args.redirect_ports && std::ranges::find(*args.redirect_ports, 0) != args.redirect_ports->end())
    return refuse(
        "auth_type='oauth-u2m' redirect_ports entries must be non-zero (each must be a static port the IdP "
        "redirect_uri can match)");

  // callback_timeout and token_cache start empty and are filled below only when the caller asked
  // for them.
  AuthConfig::OAuthU2M record{.client_id = std::move(args.client_id),
                              .scopes = std::move(args.oauth_scopes),
                              .redirect_ports = std::move(args.redirect_ports),
                              .callback_timeout = std::nullopt,
                              .token_cache = std::nullopt,
                              .token_endpoint = std::move(args.token_url),
                              .identity_federation_client_id = std::move(args.identity_federation_client_id)};
  // Without a client id this module's own application is used, with the
  // scopes and port registered for it; a caller's own client id gets open's
  // defaults for what it leaves out.
  if (!record.client_id) {
    // Defaults fill only what was left out. Scopes ["sql"] with no client id keep ["sql"], yet
    // still get port 8020.
    record.client_id = std::string(DEFAULT_U2M_CLIENT_ID);
    if (!record.scopes) record.scopes = std::vector<std::string>{"sql", "offline_access"};
    if (!record.redirect_ports) record.redirect_ports = std::vector<std::uint16_t>{8020};
  }
  if (args.oauth_callback_timeout_secs)
    record.callback_timeout = util::time::saturating_duration<std::chrono::seconds>(*args.oauth_callback_timeout_secs);
  // A cache record exists when either cache argument is given. A passphrase alone enables the
  // cache, because enabled falls back to true. token_cache_enabled=False with a passphrase keeps
  // the passphrase but disables the cache.
  if (args.token_cache_enabled || args.token_cache_passphrase)
    record.token_cache = config::TokenCacheConfig{.passphrase = std::move(args.token_cache_passphrase),
                                                  .enabled = args.token_cache_enabled.value_or(true)};
  return AuthConfig(std::move(record));
}

// The Azure fields are not checked here. The factory judges them, and its error text is passed on
// unchanged.
Checked<AuthConfig> azure_sp_m2m(AuthArguments& args) {
  auto record = AuthConfig::azure_service_principal(
      std::move(args.azure_client_id), std::move(args.azure_client_secret), std::move(args.azure_tenant_id),
      std::move(args.azure_workspace_resource_id), std::move(args.identity_federation_client_id));
  if (!record) return refuse(record.error().to_string());
  return std::move(*record);
}

}  // namespace

// Both None and "" refuse with `message`; otherwise the text is moved into the result.
Checked<std::string> non_empty(std::optional<std::string> text, std::string_view message) {
  if (!text || text->empty()) return refuse(message);
  return std::move(*text);
}

// Matching is byte for byte, so "PAT" or "oauth_m2m" reach the unsupported error, which quotes the
// given value through debug_quote.
Checked<AuthConfig> build_auth_config(std::string_view auth_type, AuthArguments args) {
  if (auth_type == "pat") return pat(args);
  if (auth_type == "oauth-m2m") return oauth_m2m(args);
  if (auth_type == "oauth-m2m-jwt") return oauth_m2m_jwt(args);
  if (auth_type == "oauth-u2m") return oauth_u2m(args);
  if (auth_type == "azure-sp-m2m") return azure_sp_m2m(args);
  return refuse("unsupported auth_type " + util::text::debug_quote(auth_type) +
                "; expected one of 'pat', 'oauth-m2m', 'oauth-m2m-jwt', 'oauth-u2m', 'azure-sp-m2m'");
}

}  // namespace python_binding::auth
