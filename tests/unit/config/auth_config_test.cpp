/*
 * Checks the AuthConfig factories. Each one returns a Result that holds either one alternative of
 * the auth variant (Pat, OAuthM2M, AzureServicePrincipal or OAuthM2MPrivateKey) or a non-retryable
 * InvalidArgument error. The failure table runs every case through expect_invalid. The success
 * tests read the stored alternative with std::get to pin down which optional texts stay present
 * when empty and which become absent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/auth_config.hpp"

namespace {

using config::AuthConfig;
using std::nullopt;
using OptText = std::optional<std::string>;

// ASSERT_FALSE returns only from this helper. A case that wrongly succeeds is reported, the
// caller's loop moves on, and result.error() is never read on a value.
void expect_invalid(const Result<AuthConfig>& result, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_FALSE(result.error().retryable);
  EXPECT_EQ(result.error().message_text, message);
}

// Required texts are checked one after another in argument order, and the first absent or empty
// one decides the message. For example, oauth_m2m with all five nullopt reports client_id, not
// client_secret. A federation id ("fed") does not stand in for a missing PAT token.
TEST(ConfigAuthConstructors, RequiredTextsAbsentOrEmptyFailInOrder) {
  struct Case {
    const char* label;
    Result<AuthConfig> result;
    std::string_view message;
  };
  // Every factory runs while the array is initialised, before any expectation is checked.
  const Case cases[] = {
      {"pat absent", AuthConfig::pat(nullopt, "fed"), "PAT auth requires a non-empty access token"},
      {"pat empty", AuthConfig::pat("", nullopt), "PAT auth requires a non-empty access token"},
      // Only the first missing text is reported.
      {"m2m neither", AuthConfig::oauth_m2m(nullopt, nullopt, nullopt, nullopt, nullopt),
       "OAuth M2M auth requires a non-empty client_id"},
      {"m2m empty id", AuthConfig::oauth_m2m("", "s", nullopt, nullopt, nullopt),
       "OAuth M2M auth requires a non-empty client_id"},
      {"m2m secret", AuthConfig::oauth_m2m("id", "", nullopt, nullopt, nullopt),
       "OAuth M2M auth requires a non-empty client_secret"},
      {"azure id", AuthConfig::azure_service_principal(nullopt, nullopt, "t", "w", nullopt),
       "Azure SP auth requires a non-empty azure_client_id"},
      {"azure secret", AuthConfig::azure_service_principal("id", "", "t", "w", nullopt),
       "Azure SP auth requires a non-empty azure_client_secret"},
      {"jwt id",
       AuthConfig::oauth_m2m_private_key("", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt),
       "OAuth M2M private-key auth requires a non-empty client_id"},
      {"jwt key file",
       AuthConfig::oauth_m2m_private_key("id", "", nullopt, nullopt, nullopt, nullopt, nullopt),
       "OAuth M2M private-key auth requires a non-empty jwt_key_file"},
      {"jwt kid",
       AuthConfig::oauth_m2m_private_key("id", "k.pem", nullopt, nullopt, nullopt, nullopt, nullopt),
       "OAuth M2M private-key auth requires a non-empty jwt_kid"},
  };
  for (const auto& c : cases) {
    // Several cases share one message ("pat absent" and "pat empty"), so the label is what tells a
    // failing case apart.
    SCOPED_TRACE(c.label);
    expect_invalid(c.result, c.message);
  }
}

// The client_id is empty, so the call fails. The secret passed alongside it must not appear
// anywhere in the rendered error text.
TEST(ConfigAuthConstructors, ErrorsNeverCarryTheSecret) {
  auto result = AuthConfig::oauth_m2m("", "s3cret-value", nullopt, nullopt, nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string().find("s3cret-value"), std::string::npos);
}

// The token check is emptiness only, so a single space passes and is stored unchanged. An empty
// federation id stays a present empty optional, while nullopt stays absent.
TEST(ConfigAuthConstructors, PatKeepsBlankTokenAndEmptyFederationId) {
  auto result = AuthConfig::pat(" ", "");
  ASSERT_TRUE(result.has_value());
  const auto& pat = std::get<AuthConfig::Pat>(*result);
  EXPECT_EQ(pat.token, " ");
  EXPECT_EQ(pat.identity_federation_client_id, OptText(""));

  auto without = AuthConfig::pat("tok", nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(std::get<AuthConfig::Pat>(*without).identity_federation_client_id, nullopt);
}

// Unlike the Azure factory, this one keeps an empty scopes vector and an empty token endpoint as
// present values.
TEST(ConfigAuthConstructors, OAuthM2MStoresOptionalsAsGiven) {
  auto result = AuthConfig::oauth_m2m("id", "secret", std::vector<std::string>{}, "", "fed");
  ASSERT_TRUE(result.has_value());
  const auto& m2m = std::get<AuthConfig::OAuthM2M>(*result);
  EXPECT_EQ(m2m.client_id, "id");
  EXPECT_EQ(m2m.client_secret, "secret");
  EXPECT_EQ(m2m.scopes, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(m2m.token_endpoint, OptText(""));
  EXPECT_EQ(m2m.identity_federation_client_id, OptText("fed"));
}

// Only the Azure tenant and workspace resource id turn an empty text into absent. Whitespace is
// not trimmed, so the row {" ", ""} keeps tenant " " and drops the resource.
TEST(ConfigAuthConstructors, AzureStoresEmptyTenantAndResourceAsAbsent) {
  struct Case {
    OptText tenant, resource;
    OptText expected_tenant, expected_resource;
  };
  const Case cases[] = {
      {"", "", nullopt, nullopt},
      {nullopt, nullopt, nullopt, nullopt},
      {"tenant", "/subs/x", "tenant", "/subs/x"},
      {" ", "", " ", nullopt},
  };
  for (const auto& c : cases) {
    auto result = AuthConfig::azure_service_principal("id", "secret", c.tenant, c.resource, "");
    // This ASSERT ends the whole test at the first failing case, since it sits directly in the
    // test body.
    ASSERT_TRUE(result.has_value());
    const auto& sp = std::get<AuthConfig::AzureServicePrincipal>(*result);
    EXPECT_EQ(sp.azure_tenant_id, c.expected_tenant);
    EXPECT_EQ(sp.azure_workspace_resource_id, c.expected_resource);
    EXPECT_EQ(sp.identity_federation_client_id, OptText(""));  // empty stays present
  }
}

TEST(ConfigAuthConstructors, PrivateKeyKeepsEmptyOptionalsPresent) {
  // Passphrase, algorithm and token endpoint are all "" and stay present. Scopes is passed as
  // nullopt and stays nullopt.
  auto result = AuthConfig::oauth_m2m_private_key("id", "k.pem", "kid", "", "", nullopt, "");
  ASSERT_TRUE(result.has_value());
  const auto& pk = std::get<AuthConfig::OAuthM2MPrivateKey>(*result);
  EXPECT_EQ(pk.jwt_key_file, "k.pem");
  EXPECT_EQ(pk.jwt_kid, "kid");
  EXPECT_EQ(pk.jwt_passphrase, OptText(""));
  EXPECT_EQ(pk.jwt_algorithm, OptText(""));
  EXPECT_EQ(pk.scopes, nullopt);
  EXPECT_EQ(pk.token_endpoint, OptText(""));
}

}  // namespace
