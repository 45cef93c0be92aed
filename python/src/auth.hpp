#pragma once
// The authentication keyword arguments of Session, turned into one
// authentication record. Pure C++: the caller converts the Python values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checked.hpp"
#include "config/auth_config.hpp"

namespace python_binding::auth {

// The credential arguments, each absent when not given (or given as None).
struct AuthArguments {
  std::optional<std::string> access_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> oauth_scopes;
  std::optional<std::string> token_url;
  std::optional<std::vector<std::uint16_t>> redirect_ports;
  std::optional<std::uint64_t> oauth_callback_timeout_secs;
  std::optional<std::string> jwt_key_file;
  std::optional<std::string> jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::string> identity_federation_client_id;
  std::optional<std::string> azure_client_id;
  std::optional<std::string> azure_client_secret;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<bool> token_cache_enabled;
  std::optional<std::string> token_cache_passphrase;
};

// Client id of the browser login when the caller names none.
inline constexpr std::string_view DEFAULT_U2M_CLIENT_ID = "selvandrix-sql-python";

// The record for `auth_type` ("pat", "oauth-m2m", "oauth-m2m-jwt",
// "oauth-u2m", "azure-sp-m2m", compared byte for byte); arguments the type
// does not read are ignored.
Checked<config::AuthConfig> build_auth_config(std::string_view auth_type, AuthArguments args);

// The text when present and not empty; otherwise `message`.
Checked<std::string> non_empty(std::optional<std::string> text, std::string_view message);

}  // namespace python_binding::auth
