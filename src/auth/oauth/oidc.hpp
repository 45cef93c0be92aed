#pragma once
// The workspace's authorization and token endpoints, read from its
// authorization-server metadata document.
#include <stop_token>
#include <string>
#include <string_view>

#include "util/json/reader.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::oidc {

// Where the metadata document lives below the workspace URL.
inline constexpr std::string_view kDiscoveryPath = "/oidc/.well-known/oauth-authorization-server";

// The two members read from the document; every other member is ignored.
struct OidcDiscoveryResponse {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct OidcEndpoints {
  std::string authorization_endpoint;  // taken over as written, not resolved
  std::string token_endpoint;

  // One unauthenticated GET of the metadata document (retried as an Auth
  // request; no redirect to another origin is followed). Build and parse
  // failures are Internal; the HTTP client's own failures come back
  // unchanged. An https workspace whose document names an http token
  // endpoint is refused (Unauthenticated).
  static Result<OidcEndpoints> discover(std::string_view workspace_url,
                                        const client::http::SelvandrixHttpClient& http_client,
                                        std::stop_token stop = {});
};

}  // namespace auth::oauth::oidc

template <>
struct util::json::FromJson<auth::oauth::oidc::OidcDiscoveryResponse> {
  static Parsed<auth::oauth::oidc::OidcDiscoveryResponse> read(const Value& value);
};
