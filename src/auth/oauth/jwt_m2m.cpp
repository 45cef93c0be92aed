/*
 * Signs a short-lived client assertion and trades it for a token with the client-credentials
 * grant. build_client_assertion draws a fresh jti, fills the claims with the client id as issuer
 * and subject and the token endpoint as audience, and signs them with the shared JwtSigningKey.
 * request_assertion_token posts that assertion as a form. The provider loads the key and settles
 * the endpoint once, at creation. get_auth_header gives the token store a refresh closure holding
 * copies of that state, so each refresh signs a new assertion before sending it.
 */
#include "auth/oauth/jwt_m2m.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "auth/oauth/oidc.hpp"
#include "auth/oauth/token_request.hpp"
#include "auth/oauth/token_response.hpp"
#include "client/http/client.hpp"
#include "client/http/url.hpp"
#include "runtime/fault.hpp"
#include "util/openssl_error.hpp"
#include "util/json/writer.hpp"
#include "util/text.hpp"

namespace auth::oauth::jwt_m2m {

namespace {

using kernel_error::Error;
using token::OAuthToken;

// 16 bytes from the secure random source as 32 lower-case hex digits.
Result<std::string> new_jti() {
  std::array<unsigned char, 16> bytes{};
  // The watch is opened before RAND_bytes so that a failure caused by a refused allocation is
  // reported as out of memory rather than as a random-source failure.
  util::openssl::MemoryWatch watch;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    if (watch.refused()) return Err(util::runtime::out_of_memory("drawing the JWT's id"));
    return Err(Error::invalid_argument().message("Error signing the JWT: the random source failed"));
  }
  std::string hex;
  // Each byte becomes exactly two digits, zero-padded (0x0a gives "0a"), so 16 bytes always give
  // 32 characters.
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace

std::string AssertionClaims::to_json() const {
  util::json::Writer w;
  w.begin_object()
      .member("iss", iss)
      .member("sub", sub)
      .member("aud", aud)
      .member("jti", jti)
      .member("iat", iat)
      .member("exp", exp)
      .end_object();
  return w.take();
}

Result<std::string> build_client_assertion(const jwt_key::JwtSigningKey& key, std::string_view kid,
                                           std::string_view client_id, std::string_view token_endpoint,
                                           std::chrono::system_clock::time_point now) {
  // The id is drawn before anything is signed, so a random-source failure returns without calling
  // the key.
  KERNEL_ASSIGN_OR_RETURN(std::string jti, new_jti());
  // Whole seconds since the epoch, truncated; with iat 1000 the expiry below is 1000 + 300 = 1300.
  std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The client id fills both iss and sub, and the token endpoint string, as configured or
  // discovered, is the audience.
  AssertionClaims claims{std::string(client_id), std::string(client_id), std::string(token_endpoint),
                         std::move(jti),         iat,                    iat + kAssertionLifetimeSeconds};
  return key.sign(kid, claims.to_json());
}

Result<OAuthToken> request_assertion_token(const client::http::SelvandrixHttpClient& http_client,
                                           const std::string& token_endpoint, std::string_view assertion,
                                           const std::vector<std::string>& scopes) {
  // The URL is parsed only to reject bad input; the original string is what gets posted.
  auto parsed = client::http::parse_url(token_endpoint, "the token endpoint URL");
  if (!parsed)
    return Err(client::http::url_error(std::move(parsed).error(), Error::invalid_argument(),
                                       "failed to build token request"));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Err(Error::invalid_argument().format("failed to build token request: URL scheme is not allowed: {}",
                                                parsed->scheme));
  // The joined scope is added only for a non-empty list, so no scopes means no scope field at all.
  std::string scope = token_response::join_scopes(scopes);
  std::vector<token_request::FormField> fields{{"grant_type", "client_credentials"},
                                               {"client_assertion_type", kClientAssertionType},
                                               {"client_assertion", assertion}};
  if (!scopes.empty()) fields.emplace_back("scope", scope);
  // No Basic header: the client proves itself only through the assertion in the form body.
  const token_request::TokenRequest request{.token_endpoint = token_endpoint, .fields = fields,
                                            .accept = std::nullopt, .basic = std::nullopt,
                                            .request_type = client::retry::RequestType::AuthTokenRequest};
  return token_request::post<OAuthToken>(
      http_client, request, [&](Result<client::http::HttpResponse> sent) -> Result<OAuthToken> {
        // Transport errors pass through unchanged; only body and parse problems below are
        // rewrapped.
        if (!sent) return Err(std::move(sent).error());
        auto failure = [](std::string_view reason) {
          return Err(Error::internal().format("Failed to retrieve custom M2M token: {}", reason));
        };
        if (sent->body_error) return failure(*sent->body_error);
        auto answer = util::json::read<token_response::StandardTokenResponse>(sent->body);
        // Out-of-memory is returned as is so it is not disguised as an internal token failure.
        if (!answer && answer.error().code == kernel_error::ErrorCode::ResourceExhausted)
          return Err(std::move(answer).error());
        if (!answer) return failure(answer.error().message_text);
        return token_response::to_oauth_token(std::move(*answer), scopes);
      });
}

Result<std::shared_ptr<JwtClientCredentialsProvider>> JwtClientCredentialsProvider::new_(
    std::string client_id, std::string jwt_kid, const std::string& key_file,
    const std::optional<std::string>& passphrase, const std::optional<std::string>& algorithm,
    std::vector<std::string> scopes, std::optional<std::string> token_endpoint, std::string_view workspace_url,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop) {
  // The key is loaded before any discovery, so a bad key file, pass phrase or algorithm fails
  // without network traffic.
  KERNEL_ASSIGN_OR_RETURN(auto key, jwt_key::JwtSigningKey::load(key_file, passphrase, algorithm));
  std::string endpoint;
  if (token_endpoint) {
    endpoint = std::move(*token_endpoint);
  } else {
    // Discovery runs only when no endpoint was given and honours the stop token.
    KERNEL_ASSIGN_OR_RETURN(auto endpoints, oidc::OidcEndpoints::discover(workspace_url, *http_client, stop));
    endpoint = std::move(endpoints.token_endpoint);
  }
  // The shared client is stored as a weak pointer by the constructor, so the provider does not
  // keep the client alive.
  return std::make_shared<JwtClientCredentialsProvider>(Private{}, std::move(client_id), std::move(jwt_kid),
                                                        std::move(endpoint), std::move(scopes), std::move(key),
                                                        http_client);
}

JwtClientCredentialsProvider::JwtClientCredentialsProvider(
    Private, std::string client_id, std::string jwt_kid, std::string token_endpoint, std::vector<std::string> scopes,
    std::shared_ptr<const jwt_key::JwtSigningKey> key, std::weak_ptr<client::http::SelvandrixHttpClient> http_client)
    : client_id_(std::move(client_id)),
      jwt_kid_(std::move(jwt_kid)),
      token_endpoint_(std::move(token_endpoint)),
      scopes_(std::move(scopes)),
      signing_key_(std::move(key)),
      http_client_(std::move(http_client)) {
  // When built on a runtime thread the handle is kept, and later refreshes run their request on
  // that runtime; otherwise they call it directly.
  if (auto current = util::runtime::Handle::try_current()) runtime_handle_ = *current;
}

std::string JwtClientCredentialsProvider::debug_description() const {
  return fmt::format(
      "JwtClientCredentialsProvider {{ client_id: {}, jwt_kid: {}, token_endpoint: {}, signing_key: \"<redacted>\", "
      "scopes: {} }}",
      util::text::debug_quote(client_id_), util::text::debug_quote(jwt_kid_), util::text::debug_quote(token_endpoint_),
      util::text::debug_list(scopes_));
}

Result<std::string> JwtClientCredentialsProvider::get_auth_header() {
  // Everything is captured by value, so the closure depends on no member of this provider while
  // the store runs it.
  auto refresh = [weak_client = http_client_, endpoint = token_endpoint_, scopes = scopes_, handle = runtime_handle_,
                  key = signing_key_, client_id = client_id_, kid = jwt_kid_]() -> Result<OAuthToken> {
    // A new assertion with the current time and a fresh jti is signed on every refresh, before the
    // client is checked.
    KERNEL_ASSIGN_OR_RETURN(std::string assertion, build_client_assertion(*key, kid, client_id, endpoint));
    auto http_client = weak_client.lock();
    if (!http_client)
      return Err(Error::invalid_argument().message("M2M token request: the HTTP client is no longer available"));
    auto request = [&] { return request_assertion_token(*http_client, endpoint, assertion, scopes); };
    // The blocking request is run inside the captured runtime so it can be called from threads
    // outside it.
    if (handle) return util::runtime::block_on_in_runtime(*handle, request);
    return request();
  };
  KERNEL_ASSIGN_OR_RETURN(auto token, token_store_.get_or_refresh(std::move(refresh)));
  // Only the access token is used; the prefix is "Bearer " whatever token type the server
  // returned.
  return "Bearer " + token.access_token;
}

}  // namespace auth::oauth::jwt_m2m
