/*
 * Tests the Azure service-principal sign-in: pure helpers that read a tenant from a login URL,
 * pick the token scope from the workspace host and derive token URLs, then a fixture that runs
 * providers against a local service (`sea_`) whose journal records every request. The fixture
 * tests cover tenant discovery through an unauthenticated `/aad/auth` probe, a data token plus a
 * separate management token sent as extra headers, their independent renewal and failure, and the
 * redaction of credentials. They also cover the refusal to follow redirects to another origin.
 * Faults and answers are scripted on the service before each call, and the journal is cleared
 * whenever a test counts requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "auth/oauth/azure.hpp"
#include "auth/oauth/identity_constants.hpp"
#include "auth/service_fixture.hpp"
#include "logging/testing.hpp"
#include "util/encoding.hpp"

using auth::oauth::azure::AzureServicePrincipalProvider;
using kernel_error::ErrorCode;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
namespace azure = auth::oauth::azure;
namespace constants = auth::oauth::identity_constants;

namespace {

// A URL that does not parse returns the parser's error unchanged; only parsed URLs reach
// tenant_from_login_url.
Result<std::string> tenant_of(const std::string& url) {
  auto parsed = client::http::parse_url(url, "a login URL");
  if (!parsed) return Err(std::move(parsed).error());
  return azure::tenant_from_login_url(*parsed);
}

// The cases expect the host to match case-insensitively and the tenant to be the first path
// segment, kept verbatim ("cn%20tenant" is not unescaped), with the query ignored. An empty first
// segment is refused, and so is a host other than a Microsoft login host; only the message prefix
// is compared.
TEST(AzureNames, TenantFromLoginUrl) {
  struct Case {
    const char* url;
    const char* tenant;  // null: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"https://login.microsoftonline.com/abc/def", "abc", nullptr},
      {"https://LOGIN.MicrosoftOnline.COM/t-1?x=1", "t-1", nullptr},
      {"https://login.microsoftonline.us/gov-tenant/oauth2", "gov-tenant", nullptr},
      {"https://login.chinacloudapi.cn/cn%20tenant/", "cn%20tenant", nullptr},
      {"https://login.microsoftonline.com/",
       nullptr, "Azure tenant discovery: could not parse a tenant id from https://login.microsoftonline.com/; "},
      {"https://login.microsoftonline.com//x", nullptr, "Azure tenant discovery: could not parse a tenant id from "},
      {"https://microsoftonline.com/t", nullptr,
       "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got \"microsoftonline.com\")"},
      {"https://login.example.com/t", nullptr,
       "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got \"login.example.com\"); "
       "pass azure_tenant_id explicitly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto tenant = tenant_of(c.url);
    if (c.tenant) {
      ASSERT_TRUE(tenant.has_value()) << tenant.error().to_string();
      EXPECT_EQ(*tenant, c.tenant);
    } else {
      ASSERT_FALSE(tenant.has_value());
      EXPECT_EQ(tenant.error().code, ErrorCode::Unauthenticated);
      EXPECT_THAT(tenant.error().message_text, StartsWith(c.error));
    }
  }
}

// The case upper-cased with a path, query and fragment still yields the dev scope, and a bare host
// with trailing dots still yields staging. A host with a port or an unknown host falls back to the
// production scope.
TEST(AzureNames, ScopeByWorkspaceEnvironment) {
  const std::string dev = std::string(constants::kDevelopmentApplicationId) + "/.default";
  const std::string staging = std::string(constants::kStagingApplicationId) + "/.default";
  const std::string production = std::string(constants::kProductionApplicationId) + "/.default";
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://WS-1.DEV.SELVANDRIX-SQL.TEST/sql/1.0?x#y", dev},
      {"ws.staging.selvandrix-sql.test..", staging},
      {"https://ws.staging.selvandrix-sql.test:443/", production},  // the port stays part of the host text
      {"https://adb-1.selvandrix-sql.test", production},
      {"https://unrelated.example.com", production},
  };
  for (const auto& [url, scope] : cases) EXPECT_EQ(azure::sp_m2m_scope(url), scope) << url;
  // 45 = the 36-character application id plus "/.default", which is 9 characters.
  EXPECT_EQ(dev.size(), 36u + 9u);
}

// The tenant goes into the v2.0 URL with no escaping ("t 1" keeps its space). Every
// "/oauth2/v2.0/token" becomes "/oauth2/token", both occurrences in the doubled case, and a URL
// without it comes back unchanged.
TEST(AzureNames, TokenUrls) {
  EXPECT_EQ(azure::sp_m2m_token_url("t 1"), std::string(constants::kPublicCloudAuthority) + "/t 1/oauth2/v2.0/token");
  EXPECT_EQ(azure::management_token_url_from("https://h/t/oauth2/v2.0/token"), "https://h/t/oauth2/token");
  EXPECT_EQ(azure::management_token_url_from("/oauth2/v2.0/token/oauth2/v2.0/token"), "/oauth2/token/oauth2/token");
  EXPECT_EQ(azure::management_token_url_from("https://h/other"), "https://h/other");
}

// Each test starts with client sp-1 registered for tenant-7. Its secret contains a space, so form
// encoding changes it to "sp+s3cret".
class ServicePrincipal : public auth_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    register_client(R"({"client_id": "sp-1", "client_secret": "sp s3cret", "tenant": "tenant-7"})");
  }

  // A failing ASSERT here returns from this helper only; the calling test goes on with whatever
  // answer the probe already had.
  void probe_answers(const std::string& json) const {
    auto answer = sea_->control("POST", "tenant_probe", json);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // The token URL points at the local service rather than the public authority, so token requests
  // land in the journal. A resource id makes the provider also fetch a management token.
  std::shared_ptr<AzureServicePrincipalProvider> local_provider(std::optional<std::string> resource_id) {
    return AzureServicePrincipalProvider::new_with_token_url(
        sea_->base_url(), "sp-1", "sp s3cret", sea_->base_url() + "/tenant-7/oauth2/v2.0/token",
        std::move(resource_id), client_);
  }
};

// With the tenant given, construction sends nothing (empty journal) and the endpoint is the public
// authority even though the workspace is local. Without a resource id there is no management
// provider and the extra headers are empty.
TEST_F(ServicePrincipal, ConfiguredTenantSendsNothingAndNamesThePublicTokenUrl) {
  auto provider = AzureServicePrincipalProvider::new_(sea_->base_url(), "sp-1", "sp s3cret", "tenant-7",
                                                      std::nullopt, client_);
  ASSERT_TRUE(provider.has_value()) << provider.error().to_string();
  EXPECT_EQ((*provider)->data().credentials().token_endpoint,
            std::string(constants::kPublicCloudAuthority) + "/tenant-7/oauth2/v2.0/token");
  EXPECT_EQ((*provider)->data().credentials().scopes, std::vector<std::string>{azure::sp_m2m_scope(sea_->base_url())});
  EXPECT_EQ((*provider)->management(), nullptr);
  EXPECT_THAT((*provider)->extra_headers().value(), IsEmpty());
  EXPECT_THAT((*provider)->debug_description(), testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(sea_->journal(), IsEmpty());
}

// The base URL is passed with "///" appended, yet the probe path is "/aad/auth" and the expected
// messages contain the plain base URL. A Location is used even on status 200; a missing or
// non-ASCII Location counts as none; a relative one is an invalid URL.
TEST_F(ServicePrincipal, TenantDiscoveryFromTheProbe) {
  struct Case {
    const char* answer;
    const char* tenant;  // null: refused with `error` (probe URL in place of {})
    const char* error;
  };
  const Case cases[] = {
      {R"({"status": 302, "location": "https://login.microsoftonline.com/tenant-7/oauth2/authorize?x=1"})",
       "tenant-7", nullptr},
      {R"({"status": 200, "location": "https://login.microsoftonline.us/gov-7/x"})", "gov-7", nullptr},
      {R"({"status": 302})", nullptr,
       "Azure tenant discovery: {}/aad/auth did not return a redirect Location; pass azure_tenant_id explicitly"},
      {R"({"status": 302, "location": "https://login.microsoftonline.com/t\u00e9"})", nullptr,
       "Azure tenant discovery: {}/aad/auth did not return a redirect Location; "},
      {R"({"status": 302, "location": "/relative/only"})", nullptr,
       "Azure tenant discovery: {}/aad/auth redirect Location \"/relative/only\" is not a valid URL ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Cleared per case so the journal holds exactly this case's single probe.
    sea_->clear_journal();
    probe_answers(c.answer);
    auto tenant = azure::discover_tenant(sea_->base_url() + "///", *client_);
    auto probes = sea_->journal();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].path, "/aad/auth");
    EXPECT_EQ(probes[0].header("Authorization"), std::nullopt);
    if (c.tenant) {
      ASSERT_TRUE(tenant.has_value()) << tenant.error().to_string();
      EXPECT_EQ(*tenant, c.tenant);
      continue;
    }
    ASSERT_FALSE(tenant.has_value());
    EXPECT_EQ(tenant.error().code, ErrorCode::Unauthenticated);
    std::string expected = c.error;
    // Each expected message holds one "{}", replaced here by the base URL the probe went to.
    expected.replace(expected.find("{}"), 2, sea_->base_url());
    EXPECT_THAT(tenant.error().message_text, StartsWith(expected));
  }
}

// The request itself cannot be sent, so the code is NetworkError rather than Unauthenticated, and
// the message names the full probe URL.
TEST_F(ServicePrincipal, ProbeThatCannotBeSentIsANetworkError) {
  auto tenant = azure::discover_tenant("http://127.0.0.1:1", *client_);
  ASSERT_FALSE(tenant.has_value());
  EXPECT_EQ(tenant.error().code, ErrorCode::NetworkError);
  EXPECT_THAT(tenant.error().message_text, StartsWith("Redirect-probe request to http://127.0.0.1:1/aad/auth failed: "));
}

// The management endpoint is the data endpoint with its v2.0 path turned into the v1.0 one. The
// first request fetches one token of each kind and sends the management token bare alongside the
// workspace resource id.
TEST_F(ServicePrincipal, ManagementHeadersGoWithEveryRequestAndRenewOnTheirOwn) {
  auto provider = local_provider("/subscriptions/s-1/resourceGroups/g/workspaces/w");
  ASSERT_NE(provider->management(), nullptr);
  EXPECT_EQ(provider->management()->credentials().token_endpoint, sea_->base_url() + "/tenant-7/oauth2/token");
  EXPECT_EQ(provider->management()->credentials().resource, std::string(constants::kManagementResource));

  // Builds "Name: value" lines from the extra headers and sends them with the auth header.
  // value_or keeps the lambda returning a status after a failure, which EXPECT_TRUE has already
  // reported.
  auto send = [&] {
    auto header = provider->get_auth_header();
    auto extra = provider->extra_headers();
    EXPECT_TRUE(header.has_value() && extra.has_value());
    std::vector<std::string> lines;
    for (const auto& [name, value] : extra.value_or(auth::HeaderList{})) lines.push_back(name + ": " + value);
    return std::pair{header.value_or(""), api_status(header.value_or(""), lines)};
  };
  auto [first, first_status] = send();
  EXPECT_EQ(first_status, 200);
  auto data_requests = requests_to("/tenant-7/oauth2/v2.0/token");
  auto management_requests = requests_to("/tenant-7/oauth2/token");
  ASSERT_EQ(data_requests.size(), 1u);
  ASSERT_EQ(management_requests.size(), 1u);
  EXPECT_EQ(data_requests[0].body, "grant_type=client_credentials&scope=" +
                                       util::encoding::form_encode(azure::sp_m2m_scope(sea_->base_url())));
  auto sessions = requests_to("/api/2.0/sql/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  auto management_token = sessions[0].header(std::string(azure::kManagementTokenHeader));
  ASSERT_TRUE(management_token.has_value());
  EXPECT_THAT(*management_token, StartsWith("sea-mgmt-"));  // bare, without "Bearer "
  EXPECT_EQ(sessions[0].header(std::string(azure::kWorkspaceResourceIdHeader)),
            "/subscriptions/s-1/resourceGroups/g/workspaces/w");

  // The data token is long-lived; the next management token is usable for 2 s only.
  sea_->settings(R"({"token_ttl_s": 42})");
  // Empties the journal, so the final check sees only requests made from here on.
  sea_->control("DELETE", "journal");
  // Wrong management headers are refused by the service.
  EXPECT_EQ(api_status(first, {std::string(azure::kManagementTokenHeader) + ": forged",
                               std::string(azure::kWorkspaceResourceIdHeader) + ": /w"}),
            401);
  // The genuine management token without the resource id header is still refused: the service
  // needs both headers.
  EXPECT_EQ(api_status(first, {std::string(azure::kManagementTokenHeader) + ": " + *management_token}), 401);
  EXPECT_EQ(send().second, 200);  // both tokens still fresh
  // Empty because the journal was cleared above and the cached management token was reused.
  EXPECT_THAT(requests_to("/tenant-7/oauth2/token"), IsEmpty());
}

// The short lifetime is set after the data token was fetched, so only the management token expires
// during the 2.2 s wait. That gives one data request and two management requests, and the renewed
// pair is accepted.
TEST_F(ServicePrincipal, ManagementTokenIsRenewedWithoutTheDataToken) {
  auto provider = local_provider("/w");
  ASSERT_TRUE(provider->get_auth_header().has_value());
  sea_->settings(R"({"token_ttl_s": 42})");  // usable for 2 s
  ASSERT_TRUE(provider->extra_headers().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  auto header = provider->get_auth_header();
  auto extra = provider->extra_headers();
  ASSERT_TRUE(header.has_value() && extra.has_value());
  EXPECT_EQ(requests_to("/tenant-7/oauth2/v2.0/token").size(), 1u);
  EXPECT_EQ(requests_to("/tenant-7/oauth2/token").size(), 2u);
  EXPECT_EQ(api_status(*header, {(*extra)[0].first + ": " + (*extra)[0].second,
                                 (*extra)[1].first + ": " + (*extra)[1].second}),
            200);
}

// Re-registering sp-1 with secret "other" matches the provider built here. The scripted 401 hits
// only the v1.0 management endpoint, so extra_headers fails while the data header succeeds before
// and after it.
TEST_F(ServicePrincipal, FailedManagementTokenFailsExtraHeadersOnly) {
  register_client(R"({"client_id": "sp-1", "client_secret": "other", "tenant": "tenant-7"})");
  auto provider = AzureServicePrincipalProvider::new_with_token_url(
      sea_->base_url(), "sp-1", "other", sea_->base_url() + "/tenant-7/oauth2/v2.0/token", "/w", client_);
  sea_->script_fault(R"({"path": "/tenant-7/oauth2/token$", "status": 401, "body": "{\"error\":\"invalid_client\"}"})");
  EXPECT_TRUE(provider->get_auth_header().has_value());
  auto extra = provider->extra_headers();
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().code, ErrorCode::Unauthenticated);
  EXPECT_EQ(extra.error().message_text,
            "could not client credentials grant: Azure v1.0 resource token exchange failed: HTTP 401: "
            "{\"error\":\"invalid_client\"}");
  EXPECT_TRUE(provider->get_auth_header().has_value());
}

// token_echo answers the next two token requests with 400. Both error strings and every captured
// log event are then searched for the secret raw, form-encoded, as the id:secret pair and as that
// pair in base64.
TEST_F(ServicePrincipal, EchoedTokenRequestsLeaveNoCredentialInErrorsOrLog) {
  auto capture = logging::testing::capture();
  auto provider = local_provider("/w");
  auto echoed = sea_->control("POST", "token_echo", R"({"status": 400, "times": 2})");
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  auto data = provider->get_auth_header();         // Basic credentials
  auto management = provider->extra_headers();     // secret in the form
  ASSERT_FALSE(data.has_value());
  ASSERT_FALSE(management.has_value());
  EXPECT_THAT(data.error().message_text, StartsWith("could not client credentials grant: M2M token exchange failed: "
                                                    "HTTP 400: invalid_request: bad request "));
  EXPECT_THAT(management.error().message_text,
              StartsWith("could not client credentials grant: Azure v1.0 resource token exchange failed: HTTP 400: "));
  std::vector<std::string> texts{data.error().to_string(), management.error().to_string()};
  for (const auto& event : capture.events()) texts.push_back(event.text());
  // texts[0] and texts[1] are the data and management errors, in the order they were pushed.
  EXPECT_THAT(texts[0], HasSubstr("Authorization: Basic <redacted>"));
  EXPECT_THAT(texts[1], HasSubstr("client_secret=<redacted>"));
  const std::string pair = "sp-1:sp+s3cret";
  for (const std::string& secret : {std::string("sp s3cret"), std::string("sp+s3cret"), pair,
                                   util::encoding::base64_encode(pair)})
    for (const auto& text : texts) EXPECT_THAT(text, testing::Not(HasSubstr(secret)));
}

// localhost on the service's own port is another origin that still reaches the same service, so a
// followed redirect would show up as a request to /stolen.
TEST_F(ServicePrincipal, NoRequestFollowsARedirectToAnotherOrigin) {
  // The service's own port under another host name: its journal shows whether anything arrived there.
  const std::string port = sea_->host_port().substr(sea_->host_port().find(':') + 1);
  const std::string elsewhere = "http://localhost:" + port;
  auto provider = local_provider("/w");
  // The error of a call, none when it succeeded.
  auto failure = [](const auto& result) -> std::optional<kernel_error::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  struct Case {
    std::string name;
    std::string path;  // of the answer that redirects
    int status;
    std::function<std::optional<kernel_error::Error>()> send;
  };
  const Case cases[] = {
      {"data token", "/tenant-7/oauth2/v2.0/token$", 307, [&] { return failure(provider->get_auth_header()); }},
      {"management token", "/tenant-7/oauth2/token$", 308, [&] { return failure(provider->extra_headers()); }},
      {"session with both tokens", "/sessions$", 302,
       [&] {
         client::http::HttpRequest request{"POST", sea_->base_url() + "/api/2.0/sql/sessions",
                                           {{"Content-Type", "application/json"}},
                                           R"({"warehouse_id":")" + sea_->warehouse_id() + R"("})", std::nullopt};
         return failure(client_->execute(std::move(request), client::retry::RequestType::CreateSession));
       }},
  };
  // Set before the loop so the session request in the third case is sent with both tokens.
  client_->set_auth_provider(provider);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are fmt's escape for the literal braces of the JSON.
    sea_->script_fault(fmt::format(R"({{"path": "{}", "status": {}, "location": "{}/stolen?sig=query-marker"}})",
                                   c.path, c.status, elsewhere));
    auto error = c.send();
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->message_text,
                HasSubstr(fmt::format("redirect not followed: HTTP {} to another origin, {}", c.status, elsewhere)));
    // The error names the target origin but must not repeat the redirect's query string.
    EXPECT_THAT(error->message_text, testing::Not(HasSubstr("query-marker")));
    EXPECT_THAT(requests_to("/stolen"), IsEmpty());
  }
}

}  // namespace
