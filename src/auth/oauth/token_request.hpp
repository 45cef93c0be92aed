#pragma once
// One form POST to an OAuth token endpoint and its standard answer.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oauth/token_response.hpp"
#include "client/http/request.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::token_request {

using FormField = std::pair<std::string_view, std::string_view>;

// What the OAuth client makes of a refused answer: "HTTP {status}: {error}:
// {error_description}" for an OAuth error answer, else only the status (the
// body is not shown: a hostile server might echo the request).
std::string describe_refusal(const client::http::HttpResponse& response);

// Sends the form once, unlabelled (no retries, no Authorization unless in
// `headers`), with "Accept: application/json" and the form's Content-Type
// first. Every failure comes back as its description.
std::expected<token_response::StandardTokenResponse, std::string> post_token_form(
    const client::http::SelvandrixHttpClient& http_client, const std::string& token_endpoint,
    const std::vector<FormField>& fields, client::http::Headers headers = {});

}  // namespace auth::oauth::token_request
