/*
 * Builds and sends the form POST to an OAuth token endpoint, encodes HTTP Basic client
 * credentials, and keeps credentials out of error texts. send assembles the headers and the form
 * body, then takes the labelled or the unlabelled path on the HTTP client. redactor collects every
 * credential value the request carried, so that the post template can scrub them from an error.
 * post_token_form is the common case: it sends through post, reads a StandardTokenResponse, maps
 * failures to Unauthenticated and describes refused answers with describe_refusal.
 */
#include "auth/oauth/token_request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "client/http/client.hpp"
#include "util/encoding.hpp"
#include "util/json/parser.hpp"

namespace auth::oauth::token_request {

namespace {

using kernel_error::Error;

// Form fields whose values are credentials.
constexpr std::array<std::string_view, 6> kSecretFields{"client_secret", "client_assertion", "assertion",
                                                        "refresh_token", "code",             "code_verifier"};

// Each half is form-encoded before joining, so a ':' inside the id is encoded and cannot be taken
// for the separator.
std::string basic_pair(const BasicCredentials& credentials) {
  return util::encoding::form_encode(credentials.client_id) + ":" +
         util::encoding::form_encode(credentials.client_secret);
}

}  // namespace

std::string basic_authorization(const BasicCredentials& credentials) {
  return "Basic " + util::encoding::base64_encode(basic_pair(credentials));
}

// The Base64 pair is listed alongside the raw secret, because an echoed Authorization header
// carries only the encoded form.
util::redact::Redactor redactor(const TokenRequest& request) {
  std::vector<std::string> owned;
  if (request.basic) {
    owned.push_back(util::encoding::base64_encode(basic_pair(*request.basic)));
    owned.emplace_back(request.basic->client_secret);
  }
  std::vector<std::string_view> credentials(owned.begin(), owned.end());
  // Only fields named in kSecretFields are added, so values such as grant_type or client_id stay
  // readable in errors.
  for (const auto& [name, value] : request.fields)
    if (std::ranges::find(kSecretFields, name) != kSecretFields.end()) credentials.push_back(value);
  return util::redact::Redactor(credentials);
}

Result<client::http::HttpResponse> send(const client::http::SelvandrixHttpClient& http_client,
                                        const TokenRequest& request) {
  client::http::Headers headers;
  if (request.accept) headers.emplace_back("Accept", *request.accept);
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (request.basic) headers.emplace_back("Authorization", basic_authorization(*request.basic));
  client::http::HttpRequest http_request{
      .method = "POST",
      .url = std::string(request.token_endpoint),
      .headers = std::move(headers),
      .body = util::encoding::form_body(request.fields),
      .timeout = std::nullopt,
  };
  if (request.request_type) return http_client.execute_without_auth(std::move(http_request), *request.request_type);
  // Without a request type, the request goes once through the client's unlabelled send.
  return http_client.send_unlabelled(std::move(http_request));
}

std::string describe_refusal(const client::http::HttpResponse& response) {
  auto document = util::json::parse(response.body);
  // A body that is not JSON, or that has no string "error" member, yields only the status; the
  // last occurrence of a repeated key is used. For example, 400 with {"error":"invalid_grant"}
  // gives "HTTP 400: invalid_grant".
  auto error = document ? util::json::last_member(*document, "error") : std::nullopt;
  if (!error || error->kind != util::json::Kind::String)
    return fmt::format("HTTP {}: not an OAuth token response", response.status);
  auto description = util::json::last_member(*document, "error_description");
  if (!description || description->kind != util::json::Kind::String)
    return fmt::format("HTTP {}: {}", response.status, error->text());
  return fmt::format("HTTP {}: {}: {}", response.status, error->text(), description->text());
}

Result<token_response::StandardTokenResponse> post_token_form(
    const client::http::SelvandrixHttpClient& http_client, const std::string& token_endpoint,
    const std::vector<FormField>& fields, std::optional<BasicCredentials> basic) {
  const TokenRequest request{.token_endpoint = token_endpoint, .fields = fields, .accept = "application/json",
                             .basic = basic, .request_type = std::nullopt};
  return post<token_response::StandardTokenResponse>(
      http_client, request,
      [](Result<client::http::HttpResponse> sent) -> Result<token_response::StandardTokenResponse> {
        auto failure = [](std::string_view description) { return Err(Error::unauthenticated().message(description)); };
        // Memory exhaustion from the send and from reading the answer keeps its code; post still
        // redacts its text.
        if (!sent && sent.error().code == kernel_error::ErrorCode::ResourceExhausted)
          return Err(std::move(sent).error());
        if (!sent) return failure(sent.error().message_text);
        if (sent->body_error) return failure(*sent->body_error);
        // Any status other than 200, including other 2xx codes, is treated as a refusal.
        if (sent->status != 200) return failure(describe_refusal(*sent));
        auto parsed = util::json::read<token_response::StandardTokenResponse>(sent->body);
        if (!parsed && parsed.error().code == kernel_error::ErrorCode::ResourceExhausted)
          return Err(std::move(parsed).error());
        if (!parsed) return failure(parsed.error().message_text);
        return std::move(*parsed);
      });
}

}  // namespace auth::oauth::token_request
