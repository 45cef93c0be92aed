#pragma once
// The standard answer of an OAuth token endpoint (access_token, token_type,
// expires_in, refresh_token, scope) and the token the kernel keeps from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/oauth/token.hpp"
#include "util/json/reader.hpp"

namespace auth::oauth::token_response {

// Tokens without "expires_in" live this long.
inline constexpr std::int64_t kDefaultLifetimeSeconds = 3600;

struct StandardTokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;  // space-separated
};

// The token type as kept: "bearer" and "mac" in lower case whatever their
// case on the wire, any other type as sent.
std::string normalized_token_type(std::string_view token_type);

// A token from the answer: its lifetime or 3600 s, no refresh token, the
// answer's scopes or else the requested ones.
token::OAuthToken to_oauth_token(StandardTokenResponse response, const std::vector<std::string>& requested_scopes,
                                 token::UtcTime now = token::utc_now());

// Scopes as one space-separated form value.
std::string join_scopes(const std::vector<std::string>& scopes);

}  // namespace auth::oauth::token_response

template <>
struct util::json::FromJson<auth::oauth::token_response::StandardTokenResponse> {
  static Parsed<auth::oauth::token_response::StandardTokenResponse> read(const Value& value);
};
