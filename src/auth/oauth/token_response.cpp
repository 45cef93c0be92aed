/*
 * Turns a token endpoint's standard JSON answer into the kernel's OAuthToken and joins scopes into
 * one form value. The FromJson specialization at the end reads the answer. to_oauth_token then
 * picks the lifetime, splits the scope string and normalizes the token type before passing
 * everything to OAuthToken::new_.
 */
#include "auth/oauth/token_response.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace auth::oauth::token_response {

// "Bearer" and "BEARER" both become "bearer", while "DPoP" is kept exactly as sent.
std::string normalized_token_type(std::string_view token_type) {
  for (std::string_view known : {"bearer", "mac"})
    if (util::text::equals_ignore_ascii_case(token_type, known)) return std::string(known);
  return std::string(token_type);
}

token::OAuthToken to_oauth_token(StandardTokenResponse response, const std::vector<std::string>& requested_scopes,
                                 token::UtcTime now) {
  std::int64_t lifetime = kDefaultLifetimeSeconds;
  // An expires_in above the int64 maximum is capped there first; new_ then clamps the lifetime to
  // a century.
  if (response.expires_in)
    lifetime = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*response.expires_in, std::numeric_limits<std::int64_t>::max()));
  std::vector<std::string> scopes;
  if (response.scope) {
    std::string_view rest = *response.scope;
    // Runs of spaces produce no empty scopes: "read  write" pushes "read", skips the leading space
    // at position 0, then pushes "write", and a trailing space ends the loop.
    while (!rest.empty()) {
      std::size_t space = rest.find(' ');
      if (space != 0) scopes.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  } else {
    // A scope member that is present but empty gives no scopes rather than the requested ones.
    scopes = requested_scopes;
  }
  // The answer's refresh_token is not carried into the token here.
  return token::OAuthToken::new_(std::move(response.access_token), normalized_token_type(response.token_type),
                                 lifetime, std::nullopt, std::move(scopes), now);
}

// The inverse of the split above: ["read", "write"] gives "read write", and an empty list gives an
// empty string.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string joined;
  for (const auto& scope : scopes) {
    if (!joined.empty()) joined += ' ';
    joined += scope;
  }
  return joined;
}

}  // namespace auth::oauth::token_response

util::json::Parsed<auth::oauth::token_response::StandardTokenResponse>
util::json::FromJson<auth::oauth::token_response::StandardTokenResponse>::read(const Value& value) {
  // access_token and token_type are required; expires_in must read as an unsigned integer when
  // present.
  RecordReader r(value, "StandardTokenResponse",
                 {"access_token", "token_type", "expires_in", "refresh_token", "scope"});
  auth::oauth::token_response::StandardTokenResponse response;
  response.access_token = r.required<std::string>("access_token");
  response.token_type = r.required<std::string>("token_type");
  response.expires_in = r.optional<std::uint64_t>("expires_in");
  response.refresh_token = r.optional<std::string>("refresh_token");
  response.scope = r.optional<std::string>("scope");
  return r.finish(std::move(response));
}
