/*
 * Checks OidcEndpoints::discover against the local service: one unauthenticated GET to the
 * well-known path, with endpoint values taken exactly as written. It also checks the error code
 * and message prefix for each kind of broken document or unusable workspace URL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/oauth/oidc.hpp"
#include "auth/service_fixture.hpp"

using auth::oauth::oidc::OidcEndpoints;
using kernel_error::ErrorCode;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

class OidcDiscovery : public auth_test::ServiceTest {};

// A base URL ending in "//" still yields the single path checked below, so trailing slashes are
// dropped before the well-known path is appended.
TEST_F(OidcDiscovery, ReadsBothEndpointsWithOneUnauthenticatedGet) {
  auto endpoints = OidcEndpoints::discover(sea_->base_url() + "//", *client_);
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().to_string();
  EXPECT_EQ(endpoints->token_endpoint, sea_->base_url() + "/oidc/v1/token");
  EXPECT_EQ(endpoints->authorization_endpoint, sea_->base_url() + "/oidc/v1/authorize");
  auto journal = sea_->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].path, "/oidc/.well-known/oauth-authorization-server");
  // Discovery sends no credentials.
  EXPECT_EQ(journal[0].header("Authorization"), std::nullopt);
}

// Neither endpoint is resolved against the workspace or checked: a relative path and a foreign
// host come back unchanged. Keys other than the two endpoints, even a numeric issuer, are ignored.
TEST_F(OidcDiscovery, EndpointsAreTakenAsWrittenAmongOtherKeys) {
  sea_->script_fault(
      R"({"path": "well-known", "status": 200, "body": "{\"issuer\": 1, \"token_endpoint\": \"/relative/token\", )"
      R"(\"authorization_endpoint\": \"https://elsewhere.example/authorize\", \"scopes_supported\": [\"a\"]}"})");
  auto endpoints = OidcEndpoints::discover(sea_->base_url(), *client_);
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().to_string();
  EXPECT_EQ(endpoints->token_endpoint, "/relative/token");
  EXPECT_EQ(endpoints->authorization_endpoint, "https://elsewhere.example/authorize");
}

// A 404 keeps its NotFound code with any message. Every malformed body is Internal, with the JSON
// parser's reason after a fixed prefix: a missing field, a non-string endpoint, a duplicated key,
// or data after the object.
TEST_F(OidcDiscovery, BrokenDocumentsFail) {
  struct Case {
    const char* fault;
    ErrorCode kind;
    const char* text;
  };
  const Case cases[] = {
      {R"({"path": "well-known", "status": 404})", ErrorCode::NotFound, ""},
      {R"({"path": "well-known", "status": 200, "body": "<html>"})", ErrorCode::Internal,
       "Failed to parse OIDC discovery response as JSON: "},
      {R"({"path": "well-known", "status": 200, "body": "{\"token_endpoint\": \"x\"}"})", ErrorCode::Internal,
       "Failed to parse OIDC discovery response as JSON: missing field `authorization_endpoint`"},
      {R"({"path": "well-known", "status": 200, "body": "{\"authorization_endpoint\": \"a\", \"token_endpoint\": 5}"})",
       ErrorCode::Internal, "Failed to parse OIDC discovery response as JSON: invalid type: integer `5`"},
      {R"({"path": "well-known", "status": 200,
           "body": "{\"authorization_endpoint\": \"a\", \"token_endpoint\": \"t\", \"token_endpoint\": \"t\"}"})",
       ErrorCode::Internal, "Failed to parse OIDC discovery response as JSON: duplicate field `token_endpoint`"},
      {R"({"path": "well-known", "status": 200,
           "body": "{\"authorization_endpoint\": \"a\", \"token_endpoint\": \"t\"} {}"})",
       ErrorCode::Internal, "Failed to parse OIDC discovery response as JSON: trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A full reset between cases, since these tests need no registered client.
    sea_->reset();
    sea_->script_fault(c.fault);
    auto endpoints = OidcEndpoints::discover(sea_->base_url(), *client_);
    ASSERT_FALSE(endpoints.has_value());
    EXPECT_EQ(endpoints.error().code, c.kind);
    EXPECT_THAT(endpoints.error().message_text, StartsWith(c.text));
    EXPECT_FALSE(endpoints.error().retryable);
  }
}

// A string that is no URL and a non-HTTP scheme are both rejected while the request is built, so
// the journal stays empty.
TEST_F(OidcDiscovery, AnUnusableWorkspaceUrlFailsBeforeAnyRequest) {
  for (const char* url : {"not a url", "ftp://host.example"}) {
    SCOPED_TRACE(url);
    auto endpoints = OidcEndpoints::discover(url, *client_);
    ASSERT_FALSE(endpoints.has_value());
    EXPECT_EQ(endpoints.error().code, ErrorCode::Internal);
    EXPECT_THAT(endpoints.error().message_text, StartsWith("Failed to build OIDC discovery request: "));
  }
  EXPECT_TRUE(sea_->journal().empty());
}

}  // namespace
