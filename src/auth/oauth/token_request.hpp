#pragma once
// The one form POST to an OAuth token endpoint that every provider sends, and
// the standard answer. Whatever the endpoint answers, no credential the
// request carried comes back in an error text.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oauth/token_response.hpp"
#include "client/http/request.hpp"
#include "client/retry.hpp"
#include "util/redact.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::token_request {

using FormField = std::pair<std::string_view, std::string_view>;

// Client authentication by HTTP Basic: id and secret each form-encoded, joined
// by ':', then Base64.
struct BasicCredentials {
  std::string_view client_id;
  std::string_view client_secret;
};

struct TokenRequest {
  std::string_view token_endpoint;
  std::span<const FormField> fields;
  std::optional<std::string_view> accept;  // the Accept header, sent first when present
  std::optional<BasicCredentials> basic;
  // Absent: sent once, unlabelled (no retries, no custom headers). Present:
  // sent without Authorization through the request execution, with the retries
  // of this type's category.
  std::optional<client::retry::RequestType> request_type;
};

// "Basic " and the encoded credentials.
std::string basic_authorization(const BasicCredentials& credentials);

// Replaces each credential of a request in texts taken from its answer: the
// values of the secret form fields (client_secret, client_assertion,
// assertion, refresh_token, code, code_verifier), the client secret and the
// Basic credentials in Base64.
util::redact::Redactor redactor(const TokenRequest& request);

// Sends the request: Accept (when given), the form's Content-Type, then
// Authorization (with Basic credentials); the fields form-encoded as the body.
Result<client::http::HttpResponse> send(const client::http::SelvandrixHttpClient& http_client,
                                        const TokenRequest& request);

// Sends the request and gives `read` its outcome (the transport's or the
// retries' error, or the answer). An error of either comes back with the
// request's credentials redacted.
template <typename T, typename Read>
Result<T> post(const client::http::SelvandrixHttpClient& http_client, const TokenRequest& request, Read&& read) {
  Result<T> result = std::forward<Read>(read)(send(http_client, request));
  if (!result) return Err(redactor(request).apply(std::move(result).error()));
  return result;
}

// What the OAuth client makes of a refused answer: "HTTP {status}: {error}:
// {error_description}" for an OAuth error answer, else only the status (the
// body is not shown: a hostile server might echo the request).
std::string describe_refusal(const client::http::HttpResponse& response);

// Sends the form once, unlabelled, with "Accept: application/json" and reads
// the standard answer (status 200 only). Memory refused to the request or
// to reading its answer is ResourceExhausted as given; every other failure is
// Unauthenticated with its description as the message.
Result<token_response::StandardTokenResponse> post_token_form(
    const client::http::SelvandrixHttpClient& http_client, const std::string& token_endpoint,
    const std::vector<FormField>& fields, std::optional<BasicCredentials> basic = std::nullopt);

}  // namespace auth::oauth::token_request
