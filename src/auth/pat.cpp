/*
 * Builds the personal access token's Authorization value and a debug form that hides the token.
 */
#include "auth/pat.hpp"

namespace auth::pat {

std::string PersonalAccessToken::debug_description() const {
  return "PersonalAccessToken { token: \"[REDACTED]\" }";
}

Result<std::string> PersonalAccessToken::get_auth_header() { return "Bearer " + token_; }

}  // namespace auth::pat
