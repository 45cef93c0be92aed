#include "auth/oauth/token_request.hpp"

#include <fmt/format.h>

#include "client/http/client.hpp"
#include "util/encoding.hpp"
#include "util/json/parser.hpp"

namespace auth::oauth::token_request {

std::string describe_refusal(const client::http::HttpResponse& response) {
  auto document = util::json::parse(response.body);
  const util::json::Value* error = document ? util::json::last_member(*document, "error") : nullptr;
  if (!error || error->kind != util::json::Kind::String)
    return fmt::format("HTTP {}: not an OAuth token response", response.status);
  const util::json::Value* description = util::json::last_member(*document, "error_description");
  if (!description || description->kind != util::json::Kind::String)
    return fmt::format("HTTP {}: {}", response.status, error->text);
  return fmt::format("HTTP {}: {}: {}", response.status, error->text, description->text);
}

std::expected<token_response::StandardTokenResponse, std::string> post_token_form(
    const client::http::SelvandrixHttpClient& http_client, const std::string& token_endpoint,
    const std::vector<FormField>& fields, client::http::Headers headers) {
  headers.insert(headers.begin(), {{"Accept", "application/json"},
                                   {"Content-Type", "application/x-www-form-urlencoded"}});
  client::http::HttpRequest request{
      .method = "POST",
      .url = token_endpoint,
      .headers = std::move(headers),
      .body = util::encoding::form_body(fields),
      .timeout = std::nullopt,
  };
  auto response = http_client.send_unlabelled(std::move(request));
  if (!response) return std::unexpected(response.error().message_text);
  if (response->body_error) return std::unexpected(*response->body_error);
  if (response->status != 200) return std::unexpected(describe_refusal(*response));
  auto parsed = util::json::read<token_response::StandardTokenResponse>(response->body);
  if (!parsed) return std::unexpected(parsed.error().message_text);
  return std::move(*parsed);
}

}  // namespace auth::oauth::token_request
