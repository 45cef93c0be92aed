/*
 * Tests for the browser login: the PKCE pair, the authorization URL, building and describing a
 * provider, remembering refresh tokens the server refused so they are not sent again, spotting
 * invalid_grant in a refusal, and the defaults for absent settings. The fixture tests run each
 * provider call as a task on the shared test run time, against the service from ServiceTest, and
 * count the requests it received per path with requests_to. Each fixture test gets its own
 * temporary XDG_CONFIG_HOME, so the token cache it reads and writes starts empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "auth/oauth/cache.hpp"
#include "auth/oauth/token_request.hpp"
#include "auth/oauth/u2m.hpp"
#include "auth/service_fixture.hpp"
#include "session/auth_assembly.hpp"
#include "support/loopback_port.hpp"
#include "support/test_runtime.hpp"

using namespace std::chrono_literals;
using auth::oauth::token::OAuthToken;
using auth::oauth::u2m::AuthorizationCodeProvider;
using auth::oauth::u2m::authorization_url;
using testing::HasSubstr;
using testing::Not;

TEST(BrowserLoginPkce, ChallengeIsTheUnpaddedBase64urlSha256OfTheVerifier) {
  // The example pair of the PKCE standard.
  EXPECT_EQ(auth::oauth::u2m::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // make_pkce must give a 43-character base64url verifier whose challenge is recomputed from it by
  // s256_challenge. Two calls must yield different verifiers.
  auto first = auth::oauth::u2m::make_pkce().value();
  auto second = auth::oauth::u2m::make_pkce().value();
  EXPECT_THAT(first.verifier, testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(first.challenge, auth::oauth::u2m::s256_challenge(first.verifier));
  EXPECT_NE(first.verifier, second.verifier);
}

// Parameters are form-encoded: a space becomes +, a literal + becomes %2B, and URL characters are
// percent-encoded. They are joined after an existing query with &, or directly after a trailing ?.
// Scopes are joined with spaces, and the scope parameter is left out when the list is empty.
TEST(BrowserLoginUrl, ParametersFollowAnyQueryInOrderFormEncoded) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> scopes;
    std::string url;
  };
  const std::string params =
      "response_type=code&client_id=my+client&state=st&code_challenge=ch&code_challenge_method=S256&"
      "redirect_uri=http%3A%2F%2Flocalhost%3A8030";
  for (const Case& c : std::vector<Case>{
           {"https://h/authorize", {"sql", "offline_access"}, "https://h/authorize?" + params + "&scope=sql+offline_access"},
           {"https://h/authorize?tenant=a", {}, "https://h/authorize?tenant=a&" + params},
           {"https://h/authorize?", {"a+b"}, "https://h/authorize?" + params + "&scope=a%2Bb"}})
    EXPECT_EQ(authorization_url(c.endpoint, "my client", "st", "ch", "http://localhost:8030", c.scopes), c.url)
        << c.endpoint;
}

namespace {

// Points XDG_CONFIG_HOME at a fresh temporary directory for each test and restores or unsets the
// previous value afterwards.
class BrowserLoginProvider : public auth_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // mkdtemp rewrites the XXXXXX in place, so pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/u2m-test-XXXXXX";
    config_home_ = ::mkdtemp(pattern);
    // The previous value is captured before setenv overwrites it, so TearDown can put it back, or
    // unset the variable if there was none.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    old_config_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_config_home_) ::setenv("XDG_CONFIG_HOME", old_config_home_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    // Removing the directory drops any cache the test wrote, so no later test can read it.
    std::filesystem::remove_all(config_home_);
  }

  // Built on a run time, as session open builds it; no browser is ever started.
  Result<std::shared_ptr<AuthorizationCodeProvider>> build(std::optional<std::string> token_endpoint,
                                                           std::optional<std::string> passphrase) {
    // Construction runs inside a task on the shared run time, as a session open does. get blocks
    // until it finishes, and value unwraps the spawn result, leaving the provider's own Result for
    // the caller.
    return test_support::shared_test_runtime()
        .spawn([&] {
          // A single callback port 8030 and a 1 s callback timeout are used. token_endpoint, when
          // given, replaces the discovered endpoint, as the next test shows.
          return AuthorizationCodeProvider::new_with_full_config(
              sea_->base_url(), "selvandrix-sql-connector", {"sql", "offline_access"}, {8030}, 1s, token_endpoint,
              /*open_browser=*/false, passphrase, client_);
        })
        .get()
        .value();
  }

  std::string config_home_;
  std::optional<std::string> old_config_home_;
};

}  // namespace

TEST_F(BrowserLoginProvider, DiscoversAlwaysAndKeepsSecretsOutOfItsDebugForm) {
  // Discovery is fetched exactly once even though a token endpoint is supplied. The supplied token
  // endpoint wins, while the authorize endpoint comes from discovery. The debug form must show
  // that a passphrase is set without its text.
  auto provider = build("https://tokens.example/token", "pass-s3cret");
  ASSERT_TRUE(provider) << provider.error().to_string();
  EXPECT_EQ(requests_to("/oidc/.well-known/oauth-authorization-server").size(), 1u);
  EXPECT_EQ((*provider)->settings().token_endpoint, "https://tokens.example/token");
  EXPECT_EQ((*provider)->settings().auth_endpoint, sea_->base_url() + "/oidc/v1/authorize");
  std::string debug = (*provider)->debug_description();
  EXPECT_THAT(debug, testing::StartsWith("AuthorizationCodeProvider { host: "));
  EXPECT_THAT(debug, HasSubstr("cache_passphrase: Some(\"<redacted>\")"));
  EXPECT_THAT(debug, Not(HasSubstr("s3cret")));
}

TEST_F(BrowserLoginProvider, RejectedCachedRefreshTokenFailsEveryCallWithoutALogin) {
  // The cache entry is saved under the same key, passphrase and token endpoint the provider will
  // use. It holds an access token already expired (lifetime -10) and a refresh token the service
  // does not know.
  auth::oauth::cache::CacheKey key{sea_->base_url(), "selvandrix-sql-connector", {"sql", "offline_access"}};
  auth::oauth::cache::TokenCache::save(
      key, OAuthToken::new_("old-access", "bearer", -10, "never-issued-refresh", {"sql"}), "pass",
      sea_->base_url() + "/oidc/v1/token");
  auto provider = build(std::nullopt, "pass");
  ASSERT_TRUE(provider) << provider.error().to_string();
  // The first call sends the refresh and gets invalid_grant. The second must fail with the same
  // Unauthenticated error without a further request.
  for (int call = 0; call < 2; ++call) {
    auto header = test_support::shared_test_runtime().spawn([&] { return (*provider)->get_auth_header(); }).get().value();
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().code, kernel_error::ErrorCode::Unauthenticated);
    EXPECT_EQ(header.error().message_text,
              "OAuth token refresh failed (refresh token expired or revoked); re-authentication required: HTTP 400: "
              "invalid_grant: refresh token is unknown");
    // The rejected cached access token must never appear in the debug form.
    EXPECT_THAT((*provider)->debug_description(), Not(HasSubstr("old-access")));
  }
  // A refresh token refused as invalid is not sent again.
  EXPECT_EQ(requests_to("/oidc/v1/token").size(), 1u);
  EXPECT_TRUE(requests_to("/oidc/v1/authorize").empty());
}

TEST_F(BrowserLoginProvider, ARenewalNeverStartsALoginAndALoginStepTriesTheHeldRefreshTokenFirst) {
  // authorize_or_refresh is driven directly for each mix of held refresh token, interactive flag
  // and earlier refusal, without a provider or cache.
  auth::oauth::u2m::LoginSettings settings{
      .host = sea_->base_url(),
      .client_id = "selvandrix-sql-connector",
      .token_endpoint = sea_->base_url() + "/oidc/v1/token",
      .auth_endpoint = sea_->base_url() + "/oidc/v1/authorize",
      .scopes = {"sql", "offline_access"},
      .callback_ports = {static_cast<std::uint16_t>(test_support::unused_loopback_port())},
      .callback_timeout = 1s,
      .open_browser = false,
  };
  auto step = [&](std::optional<std::string> held, bool interactive,
                  auth::oauth::u2m::RefusedRefreshTokens& refused) {
    // A fresh SharedLogin per step keeps any login state from carrying between cases; only refused
    // comes from the case.
    auth::oauth::u2m::SharedLogin shared;
    return test_support::shared_test_runtime()
        .spawn([&] {
          return auth::oauth::u2m::authorize_or_refresh(settings, *client_, held, interactive, refused, shared);
        })
        .get()
        .value();
  };
  const std::string refused_message =
      "OAuth token refresh failed (refresh token expired or revoked); re-authentication required: HTTP 400: "
      "invalid_grant: refresh token is unknown";
  const std::string timed_out =
      "could not OAuth callback server: OAuth callback timeout after 1 seconds. No response received from browser.";
  struct Case {
    std::optional<std::string> held;
    bool interactive;
    bool refused_before;  // the held refresh token was refused as invalid before
    std::string message;
    std::size_t token_requests;
  };
  // Without a login, a missing refresh token fails with no request, and a refused one fails with
  // the refusal. With a login, a refused token falls back to the browser callback, which times out
  // after 1 s. An earlier refusal removes the token request (0 instead of 1) but leaves the
  // message unchanged.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false, false, "no refresh token to renew the U2M token with", 0},
           {"never-issued", false, false, refused_message, 1},
           {"never-issued", false, true, refused_message, 0},
           // A login step falls back to the browser (here: nobody comes within the time limit).
           {"never-issued", true, false, timed_out, 1},
           {"never-issued", true, true, timed_out, 0}}) {
    // Resetting the service makes the request counts below per case.
    sea_->reset();
    auth::oauth::u2m::RefusedRefreshTokens refused;
    if (c.refused_before) refused.add("never-issued", "HTTP 400: invalid_grant: refresh token is unknown");
    auto token = step(c.held, c.interactive, refused);
    ASSERT_FALSE(token) << c.message;
    EXPECT_EQ(token.error().message_text, c.message);
    EXPECT_EQ(requests_to("/oidc/v1/token").size(), c.token_requests) << c.message;
    // After every case with a held token, that token is in refused, whether it was added
    // beforehand or refused by the server during this step.
    if (c.held) {
      EXPECT_TRUE(refused.refusal(*c.held)) << c.message;  // remembered from now on
    }
  }
}

// describe_refusal turns a response into text, and names_invalid_grant must find invalid_grant
// only as the error field of a JSON body. The status does not decide it (401 counts, 500 does
// not). The word in error_description or in a plain-text body does not count, nor does a longer
// code that starts with it.
TEST(BrowserLoginRefusal, OnlyTheOAuthErrorInvalidGrantMarksARefreshTokenAsVoid) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool invalid_grant;
  };
  for (const Case& c : std::vector<Case>{
           {400, R"({"error":"invalid_grant","error_description":"refresh token has been revoked"})", true},
           {400, R"({"error":"invalid_grant"})", true},
           {401, R"({"error":"invalid_grant","error_description":"x"})", true},
           {400, R"({"error":"invalid_request","error_description":"invalid_grant"})", false},
           {400, R"({"error":"invalid_grant_type"})", false},
           {500, R"({"error":"server_error"})", false},
           {400, "invalid_grant", false},
           {503, "", false}}) {
    client::http::HttpResponse response{.status = c.status, .headers = {}, .body = c.body, .body_error = {}};
    std::string description = auth::oauth::token_request::describe_refusal(response);
    EXPECT_EQ(auth::oauth::u2m::names_invalid_grant(description), c.invalid_grant) << description;
  }
  // Text not built from a JSON error body, such as a connection failure, does not count even when
  // it contains the word.
  EXPECT_FALSE(auth::oauth::u2m::names_invalid_grant("Connection refused: invalid_grant"));
}

TEST(BrowserLoginDefaults, AbsentPartsTakeTheKernelDefaults) {
  using session::resolve_u2m_bundle;
  // Each absent argument takes its own default independently. The last call shows a given port
  // list is kept while the scopes fall back.
  auto defaults = resolve_u2m_bundle(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.client_id, "selvandrix-sql-connector");
  EXPECT_EQ(defaults.ports, (std::vector<std::uint16_t>{8030, 8031, 8032, 8033, 8034}));
  EXPECT_EQ(defaults.scopes, (std::vector<std::string>{"sql", "offline_access"}));
  // An empty port list falls back; an empty client id and scope list are kept.
  auto given = resolve_u2m_bundle(std::string(), std::vector<std::uint16_t>{}, std::vector<std::string>{});
  EXPECT_EQ(given.client_id, "");
  EXPECT_EQ(given.ports.size(), 5u);
  EXPECT_TRUE(given.scopes.empty());
  EXPECT_EQ(resolve_u2m_bundle("c", std::vector<std::uint16_t>{9000}, std::nullopt).ports,
            (std::vector<std::uint16_t>{9000}));
}
