/*
 * Obtains tokens with a client id and secret along one of two paths, chosen by
 * request_client_credentials_token on whether a resource is set. standard_grant posts grant_type
 * and an optional scope with HTTP Basic credentials. fetch_v1_resource_token puts id, secret and
 * resource in the form body and parses the answer leniently through read_resource_token and
 * resource_lifetime. Failures from both paths become unauthenticated errors tagged with the grant
 * context, except resource exhaustion, which is returned unchanged. The provider's get_auth_header
 * hands the token store a closure holding copies of the credentials and a weak client reference,
 * run on the runtime captured at construction when there was one.
 */
#include "auth/oauth/m2m.hpp"

#include <charconv>

#include <fmt/format.h>

#include "auth/oauth/oidc.hpp"
#include "auth/oauth/token_request.hpp"
#include "auth/oauth/token_response.hpp"
#include "client/http/client.hpp"
#include "client/http/url.hpp"
#include "util/json/parser.hpp"
#include "util/text.hpp"

namespace auth::oauth::m2m {

namespace {

using kernel_error::Error;
using token::OAuthToken;
using Field = token_request::FormField;

// Attached as context to every unauthenticated error built below.
constexpr std::string_view kGrantContext = "client credentials grant";

Error grant_failure(std::string_view reason) {
  return Error::unauthenticated().format("M2M token exchange failed: {}", reason).context(kGrantContext);
}

Error resource_failure(std::string_view message) {
  return Error::unauthenticated().message(message).context(kGrantContext);
}

Result<OAuthToken> standard_grant(const ClientCredentials& credentials,
                                  const client::http::SelvandrixHttpClient& http_client) {
  // The authorization endpoint is only checked for being a URL; nothing is ever sent to it.
  if (auto parsed = client::http::parse_url(credentials.auth_endpoint, "the authorization endpoint URL"); !parsed)
    return Err(client::http::url_error(std::move(parsed).error(), Error::invalid_argument(),
                                       "Invalid authorization endpoint URL"));
  if (auto parsed = client::http::parse_url(credentials.token_endpoint, "the token endpoint URL"); !parsed)
    return Err(client::http::url_error(std::move(parsed).error(), Error::invalid_argument(),
                                       "Invalid token endpoint URL"));

  std::string scope = token_response::join_scopes(credentials.scopes);
  std::vector<Field> fields{{"grant_type", "client_credentials"}};
  if (!credentials.scopes.empty()) fields.emplace_back("scope", scope);
  // The id and secret go in a Basic header here, unlike the resource-style path, which puts them
  // in the body.
  auto answer = token_request::post_token_form(http_client, credentials.token_endpoint, fields,
                                               token_request::BasicCredentials{credentials.client_id,
                                                                               credentials.client_secret});
  // Resource exhaustion keeps its own code; every other failure becomes an unauthenticated grant
  // failure with the original message text.
  if (!answer && answer.error().code == kernel_error::ErrorCode::ResourceExhausted)
    return Err(std::move(answer).error());
  if (!answer) return Err(grant_failure(answer.error().message_text));
  return token_response::to_oauth_token(std::move(*answer), credentials.scopes);
}

// "expires_in" as an integer or a decimal text that fits 64 bits; else 3600.
std::int64_t resource_lifetime(const std::optional<util::json::Value>& value) {
  // Accepts a JSON integer or a string; a fractional number, boolean, null or missing member falls
  // to the default 3600.
  std::string written;
  if (value && value->kind == util::json::Kind::Number && value->is_integer()) written = value->text();
  else if (value && value->kind == util::json::Kind::String) written = value->text();
  else return token_response::kDefaultLifetimeSeconds;
  std::string_view text = written;
  std::string_view digits = text;
  // The sign is stripped only for the digit check: "+60" and "-5" pass, "1.5", "abc" and "" do
  // not.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return token_response::kDefaultLifetimeSeconds;
  std::int64_t lifetime = 0;
  // std::from_chars takes no '+'.
  std::string_view signless = text.front() == '+' ? text.substr(1) : text;
  auto [end, ec] = std::from_chars(signless.data(), signless.data() + signless.size(), lifetime);
  // Overflow, such as twenty nines, sets an error code and falls back to the default.
  if (ec != std::errc() || end != signless.data() + signless.size()) return token_response::kDefaultLifetimeSeconds;
  return lifetime;
}

// The resource-style answer, read leniently.
Result<OAuthToken> read_resource_token(std::string_view body, std::string_view resource) {
  // Unparsable JSON becomes an unauthenticated error that carries the parser's message.
  auto document = util::json::parse(body);
  if (!document)
    return Err(resource_failure(
        fmt::format("Azure v1.0 resource token: invalid JSON: {}", document.error().message_text)));
  auto access_token = util::json::last_member(*document, "access_token");
  if (!access_token || access_token->kind != util::json::Kind::String)
    return Err(resource_failure("Azure v1.0 resource token: response missing access_token"));
  auto token_type = util::json::last_member(*document, "token_type");
  // A missing or non-string token_type falls back to "Bearer".
  std::string type = token_type && token_type->kind == util::json::Kind::String ? token_type->text() : "Bearer";
  // No refresh token is recorded, and the token's scope list holds the resource alone.
  return OAuthToken::new_(access_token->text(), std::move(type), resource_lifetime(util::json::last_member(*document, "expires_in")),
                          std::nullopt, {std::string(resource)});
}

}  // namespace

Result<std::shared_ptr<ClientCredentialsProvider>> ClientCredentialsProvider::new_with_full_config(
    std::string_view workspace_url, std::string client_id, std::string client_secret, std::vector<std::string> scopes,
    std::optional<std::string> token_endpoint, const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client,
    std::stop_token stop) {
  ClientCredentials credentials{.client_id = std::move(client_id), .client_secret = std::move(client_secret),
                                .token_endpoint = {}, .auth_endpoint = {}, .scopes = std::move(scopes),
                                .resource = std::nullopt};
  if (token_endpoint) {
    // Copied before the move on the next line; swapping the two would copy an already moved-from
    // string.
    credentials.auth_endpoint = *token_endpoint;
    credentials.token_endpoint = std::move(*token_endpoint);
  } else {
    // Without a given endpoint, discovery supplies both endpoints and honours the stop token.
    KERNEL_ASSIGN_OR_RETURN(auto endpoints, oidc::OidcEndpoints::discover(workspace_url, *http_client, stop));
    credentials.token_endpoint = std::move(endpoints.token_endpoint);
    credentials.auth_endpoint = std::move(endpoints.authorization_endpoint);
  }
  return std::make_shared<ClientCredentialsProvider>(Private{}, std::move(credentials), http_client);
}

// Nothing is validated or sent here, which is why this factory cannot fail; the endpoint is first
// used at the first refresh.
std::shared_ptr<ClientCredentialsProvider> ClientCredentialsProvider::new_with_resource_v1(
    std::string client_id, std::string client_secret, std::string token_endpoint, std::string resource,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client) {
  ClientCredentials credentials{.client_id = std::move(client_id), .client_secret = std::move(client_secret),
                                .token_endpoint = token_endpoint, .auth_endpoint = token_endpoint,
                                .scopes = {}, .resource = std::move(resource)};
  return std::make_shared<ClientCredentialsProvider>(Private{}, std::move(credentials), http_client);
}

ClientCredentialsProvider::ClientCredentialsProvider(Private, ClientCredentials credentials,
                                                     std::weak_ptr<client::http::SelvandrixHttpClient> http_client)
    : credentials_(std::move(credentials)), http_client_(std::move(http_client)) {
  // A handle is kept only when construction happens on a runtime thread; refreshes then run their
  // request inside it.
  if (auto current = util::runtime::Handle::try_current()) runtime_handle_ = *current;
}

std::string ClientCredentialsProvider::debug_description() const {
  return fmt::format(
      "ClientCredentialsProvider {{ client_id: {}, client_secret: \"<redacted>\", token_endpoint: {}, "
      "auth_endpoint: {}, token_store: {}, http_client: <weak>, scopes: {}, resource: {} }}",
      util::text::debug_quote(credentials_.client_id), util::text::debug_quote(credentials_.token_endpoint),
      util::text::debug_quote(credentials_.auth_endpoint), token_store_.debug_string(),
      util::text::debug_list(credentials_.scopes), util::text::debug_optional(credentials_.resource, util::text::debug_quote));
}

Result<std::string> ClientCredentialsProvider::get_auth_header() {
  // The closure copies the whole credentials, secret included, so the store may run it without
  // touching this provider.
  auto refresh = [credentials = credentials_, weak_client = http_client_,
                  handle = runtime_handle_]() -> Result<OAuthToken> {
    auto http_client = weak_client.lock();
    // If the client that owns this provider is gone, the refresh fails instead of sending
    // anything.
    if (!http_client)
      return Err(Error::invalid_argument().message("M2M token request: the HTTP client is no longer available"));
    auto request = [&] { return request_client_credentials_token(credentials, *http_client); };
    if (handle) return util::runtime::block_on_in_runtime(*handle, request);
    return request();
  };
  KERNEL_ASSIGN_OR_RETURN(auto token, token_store_.get_or_refresh(std::move(refresh)));
  return "Bearer " + token.access_token;
}

Result<OAuthToken> request_client_credentials_token(const ClientCredentials& credentials,
                                                    const client::http::SelvandrixHttpClient& http_client) {
  // Any present resource, even an empty string, selects the resource-style request and ignores
  // scopes.
  if (credentials.resource) return fetch_v1_resource_token(credentials, http_client);
  return standard_grant(credentials, http_client);
}

Result<OAuthToken> fetch_v1_resource_token(const ClientCredentials& credentials,
                                           const client::http::SelvandrixHttpClient& http_client) {
  // Reached through the dispatcher the resource is always set; called directly without one, an
  // empty resource field is sent.
  std::string_view resource = credentials.resource ? std::string_view(*credentials.resource) : std::string_view();
  const Field fields[] = {{"grant_type", "client_credentials"},
                          {"client_id", credentials.client_id},
                          {"client_secret", credentials.client_secret},
                          {"resource", resource}};
  // Neither a Basic header nor a request type is set, since the credentials travel in the form
  // body.
  const token_request::TokenRequest request{.token_endpoint = credentials.token_endpoint, .fields = fields,
                                            .accept = std::nullopt, .basic = std::nullopt,
                                            .request_type = std::nullopt};
  return token_request::post<OAuthToken>(
      http_client, request, [&](Result<client::http::HttpResponse> sent) -> Result<OAuthToken> {
        if (!sent && sent.error().code == kernel_error::ErrorCode::ResourceExhausted)
          return Err(std::move(sent).error());
        if (!sent)
          return Err(resource_failure(
              fmt::format("Azure v1.0 resource token exchange failed: {}", sent.error().message_text)));
        if (sent->body_error)
          return Err(resource_failure(
              fmt::format("Azure v1.0 resource token: reading response body: {}", *sent->body_error)));
        // Any status outside 200 to 299 fails with the status and the raw response body in the
        // message.
        if (sent->status < 200 || sent->status > 299)
          return Err(resource_failure(
              fmt::format("Azure v1.0 resource token exchange failed: HTTP {}: {}", sent->status, sent->body)));
        return read_resource_token(sent->body, resource);
      });
}

}  // namespace auth::oauth::m2m
