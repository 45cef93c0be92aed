/*
 * Fetches the workspace's authorization-server metadata document and turns it into the two
 * endpoints the OAuth flows use. discover builds the URL from the workspace URL and
 * kDiscoveryPath, checks its scheme, sends one GET without auth through the HTTP client, and reads
 * the body with the FromJson specialization at the end. The two local helpers wrap build and parse
 * failures as Internal errors, while ResourceExhausted from reading the JSON passes through
 * unchanged.
 */
#include "auth/oauth/oidc.hpp"

#include "client/http/client.hpp"
#include "client/http/url.hpp"
#include "util/redact.hpp"
#include "util/text.hpp"

namespace auth::oauth::oidc {

namespace {

// Internal error for a URL that cannot become a discovery request, such as one whose scheme is
// neither http nor https.
kernel_error::Error build_failure(std::string_view reason) {
  return kernel_error::Error::internal().format("Failed to build OIDC discovery request: {}", reason);
}

// Internal error for a body that did not arrive in full or could not be read as the expected
// record.
kernel_error::Error parse_failure(std::string_view reason) {
  return kernel_error::Error::internal().format("Failed to parse OIDC discovery response as JSON: {}", reason);
}

}  // namespace

Result<OidcEndpoints> OidcEndpoints::discover(std::string_view workspace_url,
                                              const client::http::SelvandrixHttpClient& http_client,
                                              std::stop_token stop) {
  std::string url = std::string(util::text::trim_trailing_slashes(workspace_url)) + std::string(kDiscoveryPath);
  auto parsed = client::http::parse_url(url, "the OIDC discovery URL");
  if (!parsed)
    return Err(client::http::url_error(std::move(parsed).error(), kernel_error::Error::internal(),
                                       "Failed to build OIDC discovery request"));
  // Any scheme that parse_url accepts other than http and https is refused before a request is
  // sent.
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Err(build_failure("URL scheme is not allowed: " + parsed->scheme));

  client::http::HttpRequest request{.method = "GET", .url = std::move(url), .headers = {}, .body = std::nullopt,
                                    .timeout = std::nullopt};
  KERNEL_ASSIGN_OR_RETURN(auto response, http_client.execute_without_auth(
                                             std::move(request), client::retry::RequestType::AuthDiscovery, stop));
  // A body that failed to arrive is reported as a parse failure and is never handed to the JSON
  // reader.
  if (response.body_error) return Err(parse_failure(*response.body_error));
  auto document = util::json::read<OidcDiscoveryResponse>(response.body);
  // Memory exhaustion keeps its own code rather than being folded into the Internal parse failure
  // below.
  if (!document && document.error().code == kernel_error::ErrorCode::ResourceExhausted)
    return Err(std::move(document).error());
  if (!document) return Err(parse_failure(document.error().message_text));
  // The token endpoint gets client secrets, assertions, codes and refresh
  // tokens: a document fetched over https cannot send them out in clear text.
  if (parsed->scheme == "https" && client::http::url_scheme(document->token_endpoint) == "http")
    return Err(kernel_error::Error::unauthenticated().format(
        "OIDC discovery: the workspace uses https but its token endpoint {} uses plain http; no credential is sent "
        "there",
        util::redact::loggable_url(document->token_endpoint, true)));
  // Both endpoints are moved out exactly as the document wrote them; neither is checked against or
  // resolved relative to the workspace URL.
  return OidcEndpoints{std::move(document->authorization_endpoint), std::move(document->token_endpoint)};
}

}  // namespace auth::oauth::oidc

util::json::Parsed<auth::oauth::oidc::OidcDiscoveryResponse>
util::json::FromJson<auth::oauth::oidc::OidcDiscoveryResponse>::read(const Value& value) {
  // Both members are read as required strings, so a missing or non-string one comes back as an
  // error from finish rather than as an empty endpoint.
  RecordReader r(value, "OidcDiscoveryResponse", {"authorization_endpoint", "token_endpoint"});
  auth::oauth::oidc::OidcDiscoveryResponse response;
  response.authorization_endpoint = r.required<std::string>("authorization_endpoint");
  response.token_endpoint = r.required<std::string>("token_endpoint");
  return r.finish(std::move(response));
}
