#pragma once
// Machine authentication with a private key: every token request presents a
// freshly signed client assertion (RFC 7523) with the client-credentials grant.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth/jwt_key.hpp"
#include "auth/oauth/token.hpp"
#include "auth/oauth/token_store.hpp"
#include "auth/provider.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::jwt_m2m {

inline constexpr std::string_view kClientAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// An assertion is valid this long after it is issued.
inline constexpr std::int64_t kAssertionLifetimeSeconds = 300;

struct AssertionClaims {
  std::string iss;
  std::string sub;
  std::string aud;
  std::string jti;  // 32 lower-case hex digits, new for every assertion
  std::int64_t iat = 0;
  std::int64_t exp = 0;

  // Compact JSON, keys in field order.
  std::string to_json() const;
};

// Claims for `client_id` at `token_endpoint`, issued at `now`, then signed.
Result<std::string> build_client_assertion(const jwt_key::JwtSigningKey& key, std::string_view kid,
                                           std::string_view client_id, std::string_view token_endpoint,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The token request with a ready assertion, sent as an Auth request without Authorization.
Result<token::OAuthToken> request_assertion_token(const client::http::SelvandrixHttpClient& http_client,
                                                  const std::string& token_endpoint, std::string_view assertion,
                                                  const std::vector<std::string>& scopes);

class JwtClientCredentialsProvider final : public AuthProvider {
  struct Private {};

 public:
  // Loads the key first, then discovers the token endpoint unless one is given.
  static Result<std::shared_ptr<JwtClientCredentialsProvider>> new_(
      std::string client_id, std::string jwt_kid, const std::string& key_file,
      const std::optional<std::string>& passphrase, const std::optional<std::string>& algorithm,
      std::vector<std::string> scopes, std::optional<std::string> token_endpoint, std::string_view workspace_url,
      const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop = {});

  JwtClientCredentialsProvider(Private, std::string client_id, std::string jwt_kid, std::string token_endpoint,
                               std::vector<std::string> scopes, std::shared_ptr<const jwt_key::JwtSigningKey> key,
                               std::weak_ptr<client::http::SelvandrixHttpClient> http_client);

  // The key is shown as "<redacted>".
  std::string debug_description() const override;
  // "Bearer " and a token from the store, fetched or refreshed as needed.
  Result<std::string> get_auth_header() override;

  const std::string& token_endpoint() const { return token_endpoint_; }

 private:
  std::optional<util::runtime::Handle> runtime_handle_;
  std::string client_id_;
  std::string jwt_kid_;
  std::string token_endpoint_;
  std::vector<std::string> scopes_;
  std::shared_ptr<const jwt_key::JwtSigningKey> signing_key_;
  token_store::TokenStore token_store_;
  std::weak_ptr<client::http::SelvandrixHttpClient> http_client_;
};

}  // namespace auth::oauth::jwt_m2m
