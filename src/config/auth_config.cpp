/*
 * Builds validated authentication choices from optional caller texts and decides the browser
 * login's token-cache pass phrase. Each factory runs `required_text` on its required fields in
 * parameter order and returns on the first failure. The checked strings and the unchecked
 * optionals are then moved into the matching variant record. `empty_as_absent` is applied only to
 * the Azure tenant and workspace ids, so an empty text anywhere else stays present.
 */
#include "config/auth_config.hpp"

#include <string_view>
#include <utility>

#include "util/text.hpp"

namespace config {

namespace {

// Takes the optional by reference and moves its string out on success, so the caller's optional is
// left with a moved-from value. Only absent or zero-length text fails, so "  " passes as a token.
Result<std::string> required_text(std::optional<std::string>& text, std::string_view message) {
  if (!text || text->empty()) return Err(kernel_error::Error::invalid_argument().message(message));
  return std::move(*text);
}

// Only a zero-length text becomes absent; " " stays present and unchanged.
std::optional<std::string> empty_as_absent(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// The blank test trims Unicode white space, but the untrimmed text is returned, so " pw " comes
// back as " pw ". "   " falls through to `default_passphrase`, which is called only on that path
// and never when the cache is off.
std::optional<std::string> TokenCacheConfig::resolve(const std::function<std::string()>& default_passphrase) const {
  if (!enabled) return std::nullopt;
  if (passphrase && !util::text::trim_unicode(*passphrase).empty()) return passphrase;
  return default_passphrase();
}

Result<AuthConfig> AuthConfig::pat(std::optional<std::string> token,
                                   std::optional<std::string> identity_federation_client_id) {
  // The federation client id is not checked, so an empty one is stored as present.
  KERNEL_ASSIGN_OR_RETURN(auto checked_token,
                          required_text(token, "PAT auth requires a non-empty access token"));
  return AuthConfig(Pat{std::move(checked_token), std::move(identity_federation_client_id)});
}

Result<AuthConfig> AuthConfig::oauth_m2m(std::optional<std::string> client_id,
                                         std::optional<std::string> client_secret,
                                         std::optional<std::vector<std::string>> scopes,
                                         std::optional<std::string> token_endpoint,
                                         std::optional<std::string> identity_federation_client_id) {
  // The id is checked before the secret, so when both are missing the error names client_id.
  // Scopes and endpoint pass unchecked, and an empty scope list stays present.
  KERNEL_ASSIGN_OR_RETURN(
      auto checked_id, required_text(client_id, "OAuth M2M auth requires a non-empty client_id"));
  KERNEL_ASSIGN_OR_RETURN(
      auto checked_secret,
      required_text(client_secret, "OAuth M2M auth requires a non-empty client_secret"));
  return AuthConfig(OAuthM2M{std::move(checked_id), std::move(checked_secret), std::move(scopes),
                             std::move(token_endpoint), std::move(identity_federation_client_id)});
}

Result<AuthConfig> AuthConfig::azure_service_principal(
    std::optional<std::string> azure_client_id, std::optional<std::string> azure_client_secret,
    std::optional<std::string> azure_tenant_id,
    std::optional<std::string> azure_workspace_resource_id,
    std::optional<std::string> identity_federation_client_id) {
  // Unlike the tenant and workspace ids, the federation client id is not collapsed, so an empty
  // one stays present.
  KERNEL_ASSIGN_OR_RETURN(
      auto checked_id,
      required_text(azure_client_id, "Azure SP auth requires a non-empty azure_client_id"));
  KERNEL_ASSIGN_OR_RETURN(
      auto checked_secret,
      required_text(azure_client_secret, "Azure SP auth requires a non-empty azure_client_secret"));
  // An absent tenant is discovered at open; an empty one means the same.
  return AuthConfig(AzureServicePrincipal{
      std::move(checked_id), std::move(checked_secret), empty_as_absent(std::move(azure_tenant_id)),
      empty_as_absent(std::move(azure_workspace_resource_id)),
      std::move(identity_federation_client_id)});
}

Result<AuthConfig> AuthConfig::oauth_m2m_private_key(
    std::optional<std::string> client_id, std::optional<std::string> jwt_key_file,
    std::optional<std::string> jwt_kid, std::optional<std::string> jwt_passphrase,
    std::optional<std::string> jwt_algorithm, std::optional<std::vector<std::string>> scopes,
    std::optional<std::string> token_endpoint) {
  // The three required texts are checked in order: client_id, then key file, then kid. The pass
  // phrase and algorithm pass unchecked, so an empty pass phrase stays present.
  KERNEL_ASSIGN_OR_RETURN(
      auto checked_id,
      required_text(client_id, "OAuth M2M private-key auth requires a non-empty client_id"));
  KERNEL_ASSIGN_OR_RETURN(
      auto checked_key_file,
      required_text(jwt_key_file, "OAuth M2M private-key auth requires a non-empty jwt_key_file"));
  KERNEL_ASSIGN_OR_RETURN(
      auto checked_kid,
      required_text(jwt_kid, "OAuth M2M private-key auth requires a non-empty jwt_kid"));
  return AuthConfig(OAuthM2MPrivateKey{std::move(checked_id), std::move(checked_key_file),
                                       std::move(checked_kid), std::move(jwt_passphrase),
                                       std::move(jwt_algorithm), std::move(scopes),
                                       std::move(token_endpoint)});
}

}  // namespace config
