#pragma once
// Machine authentication with a client id and secret: the OAuth 2.0
// client-credentials grant at the workspace's token endpoint, or, given a
// resource instead of scopes, the identity platform's resource-style request.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth/token.hpp"
#include "auth/oauth/token_store.hpp"
#include "auth/provider.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::m2m {

// What one token request needs; every refresh works on its own copy.
struct ClientCredentials {
  std::string client_id;
  std::string client_secret;  // secret
  std::string token_endpoint;
  std::string auth_endpoint;  // only checked for being a URL
  std::vector<std::string> scopes;
  std::optional<std::string> resource;  // present: the resource-style request
};

class ClientCredentialsProvider final : public AuthProvider {
  struct Private {};

 public:
  // Discovers the endpoints unless `token_endpoint` is given, in which case it
  // serves as both endpoints and nothing is sent.
  static Result<std::shared_ptr<ClientCredentialsProvider>> new_with_full_config(
      std::string_view workspace_url, std::string client_id, std::string client_secret,
      std::vector<std::string> scopes, std::optional<std::string> token_endpoint,
      const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop = {});

  // Tokens for one resource from `token_endpoint`; no scopes, no discovery.
  static std::shared_ptr<ClientCredentialsProvider> new_with_resource_v1(
      std::string client_id, std::string client_secret, std::string token_endpoint, std::string resource,
      const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client);

  // Keeps the run time current on the calling thread for its token requests and
  // only a weak reference to the HTTP client, which owns this provider.
  ClientCredentialsProvider(Private, ClientCredentials credentials,
                            std::weak_ptr<client::http::SelvandrixHttpClient> http_client);

  // The client secret and the token are never shown.
  std::string debug_description() const override;
  // "Bearer " and a token from the store, fetched or refreshed as needed.
  Result<std::string> get_auth_header() override;

  const ClientCredentials& credentials() const { return credentials_; }

 private:
  ClientCredentials credentials_;
  token_store::TokenStore token_store_;
  std::weak_ptr<client::http::SelvandrixHttpClient> http_client_;
  std::optional<util::runtime::Handle> runtime_handle_;
};

// One token: the resource-style request when a resource is set, otherwise the
// standard grant (client authenticated by HTTP Basic). Sent once, unlabelled.
Result<token::OAuthToken> request_client_credentials_token(const ClientCredentials& credentials,
                                                           const client::http::SelvandrixHttpClient& http_client);

// The resource-style request: id, secret and resource in the form body.
Result<token::OAuthToken> fetch_v1_resource_token(const ClientCredentials& credentials,
                                                  const client::http::SelvandrixHttpClient& http_client);

}  // namespace auth::oauth::m2m
