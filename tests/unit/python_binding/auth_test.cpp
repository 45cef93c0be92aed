/*
 * Checks how build_auth_config turns an auth type name and a set of optional arguments into one
 * alternative of the AuthConfig variant, or into a refusal text. The refusal cases fix the exact
 * message, which check wins when several would fail, and that secrets stay out of the text. The
 * accepted cases go through built, which records a failure but still returns a value, so the field
 * checks after it keep running. The browser login cases pin which defaults are filled in and which
 * are left empty. The last test covers the non_empty helper that the checks rely on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth.hpp"

namespace {

using config::AuthConfig;
using python_binding::auth::AuthArguments;
using python_binding::auth::build_auth_config;
using python_binding::auth::non_empty;
using Strings = std::vector<std::string>;
using Ports = std::vector<std::uint16_t>;

// Text that follows the quoted type name in every refusal of an unknown type; the cases append it
// to their expected messages.
constexpr std::string_view kExpectedTypes =
    "; expected one of 'pat', 'oauth-m2m', 'oauth-m2m-jwt', 'oauth-u2m', 'azure-sp-m2m'";

// Choice is the AuthConfig alternative the caller expects, so one helper serves all five auth
// types.
template <typename Choice>
Choice built(std::string_view type, AuthArguments args) {
  auto result = build_auth_config(type, std::move(args));
  if (!result) ADD_FAILURE() << "refused: " << result.error();
  // A refused result also enters this branch and adds a second failure; returning Choice{} lets
  // the caller's field expectations run against a default value instead of reading an empty
  // result.
  if (!result || !std::holds_alternative<Choice>(*result)) {
    ADD_FAILURE() << "wrong choice for " << type;
    return Choice{};
  }
  // Reached only when the variant holds Choice, so std::get cannot throw here.
  return std::get<Choice>(*result);
}

// Each case gives arguments that fail several checks where it can, so the expected text shows
// which check runs first: an empty type is unknown, client_id is checked before jwt_key_file, and
// for oauth-u2m client_id comes before the timeout, which comes before the ports.
TEST(PythonAuthArguments, RefusalsNameTheFirstFailingCheck) {
  struct Case {
    const char* label;
    std::string type;
    AuthArguments args;
    std::string message;
  };
  // For most fields an empty string gets the same message as an absent one; only pat has a
  // separate text for an empty token. A key file does not stand in for a missing client_secret,
  // and client fields do not stand in for a PAT token.
  const Case cases[] = {
      {"type in capitals", "PAT", {.access_token = "t"}, "unsupported auth_type \"PAT\"" + std::string(kExpectedTypes)},
      {"empty type", "", {.access_token = "t"}, "unsupported auth_type \"\"" + std::string(kExpectedTypes)},
      {"type needing escapes",
       std::string("a\"b\\c\n\t\r\0\x01", 10),
       {},
       "unsupported auth_type \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\"" + std::string(kExpectedTypes)},
      {"pat without token", "pat", {.client_id = "id", .client_secret = "s"}, "auth_type='pat' requires access_token"},
      {"pat empty token", "pat", {.access_token = ""}, "access_token must not be empty"},
      {"m2m without client id", "oauth-m2m", {.client_secret = "s"}, "auth_type='oauth-m2m' requires client_id"},
      {"m2m empty client id", "oauth-m2m", {.client_id = "", .client_secret = "s"},
       "auth_type='oauth-m2m' requires client_id"},
      {"m2m empty secret", "oauth-m2m", {.client_id = "id", .client_secret = "", .jwt_key_file = "k.pem"},
       "auth_type='oauth-m2m' requires client_secret"},
      {"jwt nothing", "oauth-m2m-jwt", {.jwt_key_file = "k.pem", .jwt_kid = "kid"},
       "auth_type='oauth-m2m-jwt' requires client_id"},
      {"jwt no key file", "oauth-m2m-jwt", {.client_id = "id", .jwt_kid = "kid"},
       "auth_type='oauth-m2m-jwt' requires jwt_key_file"},
      {"jwt empty key file", "oauth-m2m-jwt", {.client_id = "id", .jwt_key_file = "", .jwt_kid = "kid"},
       "auth_type='oauth-m2m-jwt' requires jwt_key_file"},
      {"jwt no kid", "oauth-m2m-jwt", {.client_id = "id", .jwt_key_file = "k.pem"},
       "auth_type='oauth-m2m-jwt' requires jwt_kid"},
      {"jwt empty kid", "oauth-m2m-jwt", {.client_id = "id", .jwt_key_file = "k.pem", .jwt_kid = ""},
       "auth_type='oauth-m2m-jwt' requires jwt_kid"},
      {"u2m empty client id (before the timeout)", "oauth-u2m",
       {.client_id = "", .oauth_callback_timeout_secs = 0},
       "auth_type='oauth-u2m' client_id must be non-empty when set; omit it to use the default "
       "'selvandrix-sql-python'"},
      {"u2m zero timeout (before the ports)", "oauth-u2m", {.redirect_ports = Ports{}, .oauth_callback_timeout_secs = 0},
       "auth_type='oauth-u2m' oauth_callback_timeout_secs must be > 0 when set (0 would time out the browser flow "
       "immediately); omit it for the default"},
      {"u2m empty ports", "oauth-u2m", {.redirect_ports = Ports{}},
       "auth_type='oauth-u2m' redirect_ports must be non-empty when set; omit it for the default"},
      {"u2m zero port", "oauth-u2m", {.redirect_ports = Ports{8020, 0}},
       "auth_type='oauth-u2m' redirect_ports entries must be non-zero (each must be a static port the IdP "
       "redirect_uri can match)"},
      {"azure without id", "azure-sp-m2m", {.azure_client_secret = "s"},
       "InvalidArgument: Azure SP auth requires a non-empty azure_client_id"},
      {"azure empty secret", "azure-sp-m2m", {.azure_client_id = "id", .azure_client_secret = ""},
       "InvalidArgument: Azure SP auth requires a non-empty azure_client_secret"},
  };
  // ASSERT_FALSE leaves the whole test, so one wrongly accepted case hides every case after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // c.args is const, so the arguments are copied into the call and the table stays intact.
    auto result = build_auth_config(c.type, c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(PythonAuthArguments, RefusalsNeverQuoteSecrets) {
  // Only the secret is given, so the client_id check refuses; searching for a prefix of the value
  // also catches a partly quoted secret.
  auto result = build_auth_config("oauth-m2m", {.client_secret = "s3cret-value"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find("s3cret"), std::string::npos);
}

// A token of one space is accepted as it is, and the oauth client fields given with it are dropped
// without a refusal.
TEST(PythonAuthArguments, PatCarriesTokenAndFederationIdAndIgnoresTheRest) {
  auto pat = built<AuthConfig::Pat>("pat", {.access_token = " ",  // white space is content
                                             .client_id = "ignored",
                                             .client_secret = "ignored",
                                             .identity_federation_client_id = "fed"});
  EXPECT_EQ(pat.token, " ");
  EXPECT_EQ(pat.identity_federation_client_id, "fed");
}

// oauth_scopes and token_url land in scopes and token_endpoint. The access token and key file
// given with oauth-m2m are not refused.
TEST(PythonAuthArguments, MachineToMachineChoicesCarryTheirArguments) {
  auto m2m = built<AuthConfig::OAuthM2M>("oauth-m2m", {.access_token = "ignored",
                                                       .client_id = "id",
                                                       .client_secret = "secret",
                                                       .oauth_scopes = Strings{"all-apis"},
                                                       .token_url = "https://idp/token",
                                                       .jwt_key_file = "ignored.pem",
                                                       .identity_federation_client_id = "fed"});
  EXPECT_EQ(m2m.client_id, "id");
  EXPECT_EQ(m2m.client_secret, "secret");
  EXPECT_EQ(m2m.scopes, Strings{"all-apis"});
  EXPECT_EQ(m2m.token_endpoint, "https://idp/token");
  EXPECT_EQ(m2m.identity_federation_client_id, "fed");

  // An empty scopes list is kept as an empty list rather than replaced by a default.
  auto jwt = built<AuthConfig::OAuthM2MPrivateKey>("oauth-m2m-jwt", {.client_id = "id",
                                                                     .oauth_scopes = Strings{},
                                                                     .token_url = "https://idp/token",
                                                                     .jwt_key_file = "/no/such/key.pem",
                                                                     .jwt_kid = "kid",
                                                                     .jwt_passphrase = "pass",
                                                                     .jwt_algorithm = "ES256",
                                                                     .identity_federation_client_id = "ignored"});
  EXPECT_EQ(jwt.client_id, "id");
  EXPECT_EQ(jwt.jwt_key_file, "/no/such/key.pem");  // not read here
  EXPECT_EQ(jwt.jwt_kid, "kid");
  EXPECT_EQ(jwt.jwt_passphrase, "pass");
  EXPECT_EQ(jwt.jwt_algorithm, "ES256");
  EXPECT_EQ(jwt.scopes, Strings{});
  EXPECT_EQ(jwt.token_endpoint, "https://idp/token");

  // An empty azure_tenant_id is stored as nullopt, as if it had not been given; the generic
  // client_id plays no part in this type.
  auto azure = built<AuthConfig::AzureServicePrincipal>("azure-sp-m2m", {.client_id = "ignored",
                                                                         .identity_federation_client_id = "fed",
                                                                         .azure_client_id = "aid",
                                                                         .azure_client_secret = "asecret",
                                                                         .azure_tenant_id = "",
                                                                         .azure_workspace_resource_id = "ws"});
  EXPECT_EQ(azure.azure_client_id, "aid");
  EXPECT_EQ(azure.azure_client_secret, "asecret");
  EXPECT_EQ(azure.azure_tenant_id, std::nullopt);
  EXPECT_EQ(azure.azure_workspace_resource_id, "ws");
  EXPECT_EQ(azure.identity_federation_client_id, "fed");
}

// With nothing given, the builder fills in the default client id, default scopes and port 8020.
// Once the caller names its own client id, scopes and ports that are not given stay nullopt. Ports
// or scopes given without a client id keep the other defaults. Timeout, token cache and token
// endpoint stay nullopt unless they are given.
TEST(PythonAuthArguments, BrowserLoginDefaults) {
  struct Case {
    const char* label;
    AuthArguments args;
    std::optional<std::string> client_id;
    std::optional<Strings> scopes;
    std::optional<Ports> ports;
  };
  // Scopes filled in when the client id is the default one and no scopes are given.
  const Strings default_scopes{"sql", "offline_access"};
  const Case cases[] = {
      {"nothing given", {}, "selvandrix-sql-python", default_scopes, Ports{8020}},
      {"own client id: open's defaults", {.client_id = "mine"}, "mine", std::nullopt, std::nullopt},
      {"own ports keep the default scopes", {.redirect_ports = Ports{9000, 9001}}, "selvandrix-sql-python",
       default_scopes, Ports{9000, 9001}},
      {"empty scopes stay empty", {.oauth_scopes = Strings{}}, "selvandrix-sql-python", Strings{}, Ports{8020}},
      {"own client id with scopes and ports",
       {.client_id = "mine", .oauth_scopes = Strings{"x"}, .redirect_ports = Ports{1}},
       "mine",
       Strings{"x"},
       Ports{1}},
  };
  // Each case goes through built, so a refusal or a wrong alternative fails here and its fields
  // are compared against defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto u2m = built<AuthConfig::OAuthU2M>("oauth-u2m", c.args);
    EXPECT_EQ(u2m.client_id, c.client_id);
    EXPECT_EQ(u2m.scopes, c.scopes);
    EXPECT_EQ(u2m.redirect_ports, c.ports);
    EXPECT_EQ(u2m.callback_timeout, std::nullopt);
    EXPECT_EQ(u2m.token_cache, std::nullopt);
    EXPECT_EQ(u2m.token_endpoint, std::nullopt);
  }
}

// The timeout in whole seconds becomes a std::chrono::seconds value, e.g. 30 becomes 30s. For the
// token cache, a passphrase alone turns it on, and enabled=false alone builds a record with no
// passphrase.
TEST(PythonAuthArguments, BrowserLoginPassesOptionalSettingsOn) {
  auto u2m = built<AuthConfig::OAuthU2M>("oauth-u2m", {.access_token = "ignored",
                                                       .token_url = "https://idp/token",
                                                       .oauth_callback_timeout_secs = 30,
                                                       .identity_federation_client_id = "fed"});
  EXPECT_EQ(u2m.callback_timeout, std::chrono::seconds(30));
  EXPECT_EQ(u2m.token_endpoint, "https://idp/token");
  EXPECT_EQ(u2m.identity_federation_client_id, "fed");

  struct Case {
    const char* label;
    AuthArguments args;
    config::TokenCacheConfig cache;
  };
  const Case cases[] = {
      {"passphrase alone switches the cache on", {.token_cache_passphrase = "pp"}, {.passphrase = "pp", .enabled = true}},
      {"switched off", {.token_cache_enabled = false}, {.passphrase = std::nullopt, .enabled = false}},
      {"both", {.token_cache_enabled = true, .token_cache_passphrase = "pp"}, {.passphrase = "pp", .enabled = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(built<AuthConfig::OAuthU2M>("oauth-u2m", c.args).token_cache, c.cache);
  }
}

// non_empty returns the value unchanged, surrounding spaces included; an empty string and nullopt
// both give back the caller's message as the error.
TEST(PythonAuthArguments, NonEmptyKeepsContentAndRefusesAbsentOrEmpty) {
  EXPECT_EQ(non_empty(" x ", "missing"), " x ");
  EXPECT_EQ(non_empty("", "missing").error(), "missing");
  EXPECT_EQ(non_empty(std::nullopt, "missing").error(), "missing");
}

}  // namespace
