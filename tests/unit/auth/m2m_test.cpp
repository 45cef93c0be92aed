/*
 * Checks the client-credentials token provider against a local service shared through ServiceTest.
 * Each test builds a provider with the `provider` helper or a resource-form factory, asks for a
 * header or token, then reads the service's journal to see what was sent. Discovery runs while the
 * provider is built unless a token endpoint is configured, and the token request itself waits for
 * the first get_auth_header. Failure cases script faults on the service and check the error code,
 * the message prefix, that nothing is retryable and that the secret never shows in error or debug
 * text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/oauth/m2m.hpp"
#include "auth/service_fixture.hpp"
#include "util/encoding.hpp"

using auth::oauth::m2m::ClientCredentials;
using auth::oauth::m2m::ClientCredentialsProvider;
using kernel_error::ErrorCode;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// The registered client's secret holds a colon, a space, non-ASCII bytes, '&' and '=', so each
// form-encoding rule shows in the Basic header checked in the first test. It must be the same text
// as the client_secret registered in SetUp, or the grant is refused as in the wrong-secret case.
constexpr const char* kSecret = "s3cr:t \xc3\xa9&=";

class ClientCredentialsGrant : public auth_test::ServiceTest {
 protected:
  void SetUp() override {
    // Runs first because the base SetUp resets the service state; registering afterwards keeps the
    // client in place for the test.
    ServiceTest::SetUp();
    register_client(R"({"client_id": "robot:1 \u00e9", "client_secret": "s3cr:t \u00e9&="})");
  }

  // Builds a provider for the fixed client id against the base URL with a trailing slash; a
  // nullopt token_endpoint makes construction run discovery. On failure it records a non-fatal
  // failure with the error text and returns nullptr, which only the discovery-check test guards
  // with ASSERT_NE.
  std::shared_ptr<ClientCredentialsProvider> provider(std::vector<std::string> scopes,
                                                      std::optional<std::string> token_endpoint,
                                                      std::string secret = kSecret) {
    auto made = ClientCredentialsProvider::new_with_full_config(sea_->base_url() + "/", "robot:1 \xc3\xa9",
                                                                std::move(secret), std::move(scopes),
                                                                std::move(token_endpoint), client_);
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made.value_or(nullptr);
  }

  // The token endpoint the local service lists in its discovery document; tests also pass it as a
  // configured endpoint so both paths expect the same URL.
  std::string token_url() const { return sea_->base_url() + "/oidc/v1/token"; }
};

TEST_F(ClientCredentialsGrant, DiscoveredEndpointGivesATokenTheServiceAccepts) {
  auto m2m = provider({"all-apis"}, std::nullopt);
  // Construction alone made the one discovery GET, before any header was asked for.
  ASSERT_EQ(requests_to("/oidc/.well-known/oauth-authorization-server").size(), 1u);
  EXPECT_EQ(m2m->credentials().token_endpoint, token_url());
  EXPECT_EQ(m2m->credentials().auth_endpoint, sea_->base_url() + "/oidc/v1/authorize");

  auto header = m2m->get_auth_header();
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  EXPECT_THAT(*header, StartsWith("Bearer sea-m2m-"));
  // api_status opens a SQL session with this header, so 200 means the service itself accepts the
  // issued token, not just that it has the expected prefix.
  EXPECT_EQ(api_status(*header), 200);
  EXPECT_EQ(m2m->get_auth_header().value(), *header);  // fresh: served from the store
  // The grant adds no headers beyond Authorization.
  EXPECT_TRUE(m2m->extra_headers().value().empty());

  auto sent = requests_to("/oidc/v1/token");
  // Exactly one token request, although the header was asked for twice.
  ASSERT_EQ(sent.size(), 1u);
  // The body carries only grant type and scope; the client id and secret travel in the
  // Authorization header.
  EXPECT_EQ(sent[0].body, "grant_type=client_credentials&scope=all-apis");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Id and secret are form-encoded before the Basic credentials are encoded.
  EXPECT_EQ(sent[0].header("Authorization"),
            "Basic " + util::encoding::base64_encode(std::string_view("robot%3A1+%C3%A9:s3cr%3At+%C3%A9%26%3D")));
}

// A configured token endpoint also becomes the authorization endpoint, and no discovery request is
// sent. Scopes are joined with '+', the form encoding of a space, so {"a","b"} gives scope=a+b,
// and an empty list drops the scope field entirely.
TEST_F(ClientCredentialsGrant, ConfiguredEndpointSkipsDiscoveryAndScopesAreJoinedOrLeftOut) {
  struct Case {
    std::vector<std::string> scopes;
    const char* body;
  };
  const Case cases[] = {{{"a", "b"}, "grant_type=client_credentials&scope=a+b"},
                        {{}, "grant_type=client_credentials"}};
  for (const auto& c : cases) {
    // Each case counts only its own requests.
    sea_->clear_journal();
    auto m2m = provider(c.scopes, token_url());
    EXPECT_EQ(m2m->credentials().auth_endpoint, token_url());
    // Nothing reached the service while building, so discovery was skipped.
    EXPECT_TRUE(sea_->journal().empty());
    ASSERT_TRUE(m2m->get_auth_header().has_value());
    auto sent = sea_->journal();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/oidc/v1/token");
    EXPECT_EQ(sent[0].body, c.body);
  }
}

// Every failure in the token exchange surfaces as Unauthenticated with the grant prefix. The
// exception is a configured endpoint that is not a URL, which is InvalidArgument. For the garbage
// and dropped cases only the prefix is fixed, since the rest comes from the JSON parser or the
// transport.
TEST_F(ClientCredentialsGrant, FailuresAreUnauthenticatedAndNeverShowTheSecret) {
  struct Case {
    const char* name;
    std::string secret;
    std::string endpoint;
    const char* fault;
    ErrorCode kind;
    std::string text;
  };
  // Outer and inner context that prefixes every token-exchange failure.
  const std::string grant = "could not client credentials grant: M2M token exchange failed: ";
  // The dropped case scripts the drop three times, more than the two attempts the fixture's single
  // retry allows, so the failure reaches the caller.
  const Case cases[] = {
      {"wrong secret", "wrong-secret", token_url(), nullptr, ErrorCode::Unauthenticated,
       grant + "HTTP 401: invalid_client: client authentication failed"},
      {"5xx", kSecret, token_url(), R"({"path": "/oidc/v1/token", "status": 503})", ErrorCode::Unauthenticated,
       grant + "HTTP 503: not an OAuth token response"},
      {"garbage", kSecret, token_url(), R"({"path": "/oidc/v1/token", "status": 200, "body": "<html>"})",
       ErrorCode::Unauthenticated, grant},
      {"no token type", kSecret, token_url(),
       R"({"path": "/oidc/v1/token", "status": 200, "body": "{\"access_token\": \"t\"}"})",
       ErrorCode::Unauthenticated, grant + "missing field `token_type`"},
      {"dropped", kSecret, token_url(), R"({"path": "/oidc/v1/token", "drop": true, "times": 3})", ErrorCode::Unauthenticated,
       grant},
      // A configured endpoint serves as both endpoints; the authorization one is checked first.
      {"endpoint not a URL", kSecret, "no url here", nullptr, ErrorCode::InvalidArgument,
       "Invalid authorization endpoint URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the previous case's scripted faults are cleared; the client registered in SetUp is
    // still needed.
    sea_->control("DELETE", "faults");
    if (c.fault) sea_->script_fault(c.fault);
    auto m2m = provider({"all-apis"}, c.endpoint, c.secret);
    auto header = m2m->get_auth_header();
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().code, c.kind);
    EXPECT_THAT(header.error().message_text, StartsWith(c.text));
    // Not retryable even for the 503 and dropped-connection cases.
    EXPECT_FALSE(header.error().retryable);
    // The wrong-secret case looks for its own secret, every other case for kSecret, in both the
    // error text and the provider's debug description.
    for (const std::string& shown : {header.error().to_string(), m2m->debug_description()})
      EXPECT_THAT(shown, Not(HasSubstr(c.secret)));
  }
}

// Discovered endpoints are not validated when the provider is built. A relative token_endpoint
// lets construction succeed, then fails the first header request with InvalidArgument. The
// authorization endpoint here is absolute, so its check, which comes first, passes and the token
// endpoint's check is reached.
TEST_F(ClientCredentialsGrant, DiscoveredEndpointsAreCheckedAtTheFirstTokenRequest) {
  sea_->script_fault(
      R"({"path": "well-known", "status": 200,
          "body": "{\"authorization_endpoint\": \"https://a.example/\", \"token_endpoint\": \"relative\"}"})");
  auto m2m = provider({"all-apis"}, std::nullopt);
  ASSERT_NE(m2m, nullptr);
  auto header = m2m->get_auth_header();
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().code, ErrorCode::InvalidArgument);
  EXPECT_THAT(header.error().message_text, StartsWith("Invalid token endpoint URL: "));
}

// The resource form posts to a given tenant URL without discovery. Grant type, id, secret and
// resource are all form fields in the body, and there is no Authorization header. The answer
// parser accepts expires_in as a number or numeric text and falls back when a field is unusable.
TEST_F(ClientCredentialsGrant, ResourceFormSendsItsFourFieldsAndReadsLenientAnswers) {
  // A second client, registered under a tenant, whose token URL includes the tenant path.
  register_client(R"({"client_id": "sp", "client_secret": "sp secret", "tenant": "tenant-1"})");
  const std::string url = sea_->base_url() + "/tenant-1/oauth2/token";
  auto resource = ClientCredentialsProvider::new_with_resource_v1("sp", "sp secret", url,
                                                                  "https://management.example/", client_);
  auto header = resource->get_auth_header();
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  EXPECT_THAT(*header, StartsWith("Bearer sea-mgmt-"));
  auto sent = requests_to("/tenant-1/oauth2/token");
  ASSERT_EQ(sent.size(), 1u);
  // The resource is fully percent-encoded, ':' and '/' included, and the space in the secret
  // becomes '+'.
  EXPECT_EQ(sent[0].body,
            "grant_type=client_credentials&client_id=sp&client_secret=sp+secret&resource="
            "https%3A%2F%2Fmanagement.example%2F");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);

  struct Case {
    const char* answer;
    std::int64_t lifetime;
    const char* token_type;
  };
  // Each answer sits inside the body string of the fault JSON, hence the escaped quotes. "3599"
  // and "+60" parse as numbers. "1e3", 60.5 and "-" are not integers, so they fall back to 3600,
  // while -5 is kept as an already expired token. A non-string or missing token_type becomes
  // "Bearer", an empty one stays empty, and an empty access_token is accepted.
  const Case cases[] = {
      {R"({\"access_token\": \"t\", \"expires_in\": \"3599\"})", 3599, "Bearer"},
      {R"({\"access_token\": \"t\", \"expires_in\": \"+60\", \"token_type\": 7})", 60, "Bearer"},
      {R"({\"access_token\": \"t\", \"expires_in\": \"1e3\", \"token_type\": \"\"})", 3600, ""},
      {R"({\"access_token\": \"\", \"expires_in\": 60.5})", 3600, "Bearer"},
      {R"({\"access_token\": \"t\", \"expires_in\": -5})", -5, "Bearer"},
      {R"({\"access_token\": \"t\", \"expires_in\": \"-\"})", 3600, "Bearer"},
  };
  // Built directly for fetch_v1_resource_token with resource "res", which every case expects back
  // as the token's only scope.
  ClientCredentials credentials{.client_id = "sp", .client_secret = "sp secret", .token_endpoint = url,
                                .auth_endpoint = url, .scopes = {}, .resource = "res"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The answer is spliced into the body string of a fault matched on the token path.
    sea_->script_fault(std::string(R"({"path": "oauth2/token", "status": 200, "body": ")") + c.answer + "\"}");
    auto before = auth::oauth::token::utc_now();
    auto token = auth::oauth::m2m::fetch_v1_resource_token(credentials, *client_);
    auto after = auth::oauth::token::utc_now();
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    // The lifetime counts from the answer's arrival, between the two readings, however long the request took.
    EXPECT_GE(token->remaining_seconds(before), c.lifetime);
    EXPECT_LE(token->remaining_seconds(after), c.lifetime);
    EXPECT_EQ(token->token_type, c.token_type);
    EXPECT_EQ(token->scopes, std::vector<std::string>{"res"});
  }
}

// Every resource-form failure is Unauthenticated. An HTTP error status quotes the answer's body
// after it. A body that is not JSON, lacks a string access_token or is cut short fails while
// reading the answer. A connection dropped on every attempt fails the exchange itself.
TEST_F(ClientCredentialsGrant, ResourceFormFailures) {
  const std::string url = sea_->base_url() + "/tenant-1/oauth2/token";
  struct Case {
    const char* fault;
    std::string text;
  };
  const Case cases[] = {
      {R"({"path": "oauth2/token", "status": 400, "body": "{\"error\":\"invalid_resource\"}"})",
       "could not client credentials grant: Azure v1.0 resource token exchange failed: HTTP 400: "
       "{\"error\":\"invalid_resource\"}"},
      {R"({"path": "oauth2/token", "status": 200, "body": "nope"})",
       "could not client credentials grant: Azure v1.0 resource token: invalid JSON: "},
      {R"({"path": "oauth2/token", "status": 200, "body": "{\"access_token\": 1}"})",
       "could not client credentials grant: Azure v1.0 resource token: response missing access_token"},
      {R"({"path": "oauth2/token", "truncate": true})",
       "could not client credentials grant: Azure v1.0 resource token: reading response body: "},
      {R"({"path": "oauth2/token", "drop": true, "times": 3})",
       "could not client credentials grant: Azure v1.0 resource token exchange failed: "},
  };
  ClientCredentials credentials{.client_id = "sp", .client_secret = "sp secret", .token_endpoint = url,
                                .auth_endpoint = url, .scopes = {}, .resource = "res"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Clears the previous case's fault so only this one applies.
    sea_->control("DELETE", "faults");
    sea_->script_fault(c.fault);
    auto token = auth::oauth::m2m::fetch_v1_resource_token(credentials, *client_);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().code, ErrorCode::Unauthenticated);
    EXPECT_THAT(token.error().message_text, StartsWith(c.text));
  }
}

}  // namespace
