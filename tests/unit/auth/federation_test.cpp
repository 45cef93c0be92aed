/*
 * Tests the provider that wraps another auth provider and trades bearer JWTs from a foreign issuer
 * for tokens from the workspace. Plain tests build FederationProvider on a private run time with a
 * ScriptedProvider or a personal access token as the inner source and no HTTP client, so any
 * attempted exchange fails and shows up as a warning. The FederationExchange fixture runs a local
 * service once per suite, resets it before each test, and reads its journal to count POSTs to
 * /oidc/v1/token. FakeClock lets tests move time to probe how long exchanged tokens and fallback
 * entries are served from the cache.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "auth/fake_clock.hpp"
#include "auth/oauth/federation.hpp"
#include "auth/pat.hpp"
#include "client/http/client.hpp"
#include "logging/testing.hpp"
#include "support/fault_points.hpp"
#include "support/local_sea_process.hpp"
#include "util/encoding.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using auth::oauth::federation::ExchangeResponse;
using auth::oauth::federation::FederationProvider;
using auth::oauth::federation::host_of;
using auth_test::FakeClock;

namespace {

// A JWT with this payload; the kernel never checks the signature.
std::string jwt(std::string_view payload) {
  // Builds header.payload.signature from a fixed RS256 header and a fixed signature part, so only
  // the payload varies.
  return util::encoding::base64url_encode(std::string_view(R"({"alg":"RS256","typ":"JWT"})")) + "." +
         util::encoding::base64url_encode(payload) + ".c2lnbmF0dXJl";
}

// Inserts piece as the payload segment untouched, letting a test choose its exact alphabet and
// padding; header and signature are fixed.
std::string with_payload_piece(std::string piece) { return "eyJhbGciOiJub25lIn0." + piece + ".sig"; }

// A JWT whose issuer is issuer and whose subject is 'me'.
std::string jwt_from(std::string_view issuer) { return jwt(R"({"iss":")" + std::string(issuer) + R"(","sub":"me"})"); }

// Its issuer host idp.example.com differs from every workspace host used here, so it counts as
// foreign.
const std::string kForeign = jwt_from("https://idp.example.com/oauth2");

// An inner provider whose answer the test sets.
class ScriptedProvider final : public auth::AuthProvider {
 public:
  explicit ScriptedProvider(Result<std::string> header) : header_(std::move(header)) {}
  // set and get_auth_header lock the same mutex, so a test may change the answer while run time
  // workers read it.
  void set(Result<std::string> header) {
    std::lock_guard lock(mutex_);
    header_ = std::move(header);
  }
  std::string debug_description() const override { return "ScriptedProvider"; }
  Result<std::string> get_auth_header() override {
    std::lock_guard lock(mutex_);
    return header_;
  }
  // A fixed extra header lets tests check that the wrapper passes the inner provider's headers
  // through.
  Result<auth::HeaderList> extra_headers() override { return auth::HeaderList{{"x-extra", "1"}}; }

 private:
  std::mutex mutex_;
  Result<std::string> header_;
};

// Each test gets its own run time with two workers; if creation fails, the expectation is recorded
// and nullptr is returned.
std::shared_ptr<util::runtime::Runtime> runtime(util::runtime::RuntimeFlavor flavor =
                                                    util::runtime::RuntimeFlavor::MultiThread) {
  auto rt = util::runtime::Runtime::create({.thread_name = "fed-test", .worker_threads = 2, .flavor = flavor});
  EXPECT_TRUE(rt.has_value());
  return rt.value_or(nullptr);
}

// Session open builds the provider on the session's run time.
std::shared_ptr<FederationProvider> build_on(
    util::runtime::Runtime& rt, std::shared_ptr<auth::AuthProvider> inner, std::string workspace_url,
    std::optional<std::string> client_id = std::nullopt,
    std::weak_ptr<client::http::SelvandrixHttpClient> http_client = {}, FakeClock clock = {}) {
  // new_ runs as a task on rt and get() blocks until it finishes, so the by-reference captures
  // stay valid; value() unwraps the task result to the provider.
  return rt.handle()
      .spawn([&] { return FederationProvider::new_(inner, workspace_url, client_id, http_client, clock.clock()); })
      .get()
      .value();
}

// Only warnings, the level at which exchange failures and skipped exchanges are logged.
std::vector<std::string> warnings(const logging::testing::Capture& capture) {
  return capture.messages(logging::Level::Warn);
}

}  // namespace

TEST(FederationJwt, IssuerIsReadFromTheUnverifiedPayload) {
  const std::string idp = R"({"iss":"https://idp.example.com","sub":"me","exp":1})";
  EXPECT_EQ(auth::oauth::jwt::issuer(jwt(idp)), "https://idp.example.com");
  // No second '.': everything after the first one is the payload.
  EXPECT_EQ(auth::oauth::jwt::issuer("header." + util::encoding::base64url_encode(idp)), "https://idp.example.com");
  // A payload that base64url writes with '_' reads; the same bytes in the standard alphabet do not.
  const std::string slashy = R"({"iss":"https://idp.example.com/?>"})";
  std::string url_safe = util::encoding::base64url_encode(slashy);
  // Guards the test's premise: this payload must encode with a '_' for the alphabet check to mean
  // anything.
  ASSERT_NE(url_safe.find('_'), std::string::npos);
  EXPECT_EQ(auth::oauth::jwt::issuer(with_payload_piece(url_safe)), "https://idp.example.com/?>");
  std::string standard = url_safe;
  // Maps the URL-safe characters to their standard-alphabet counterparts, which the issuer reader
  // must reject.
  for (char& c : standard) c = c == '_' ? '/' : c == '-' ? '+' : c;
  EXPECT_EQ(auth::oauth::jwt::issuer(with_payload_piece(standard)), std::nullopt);
}

// Every case must give nullopt rather than fail: no dots, '=' padding, a payload that is not JSON,
// an issuer that is missing, empty, null or not a string, a duplicated key, trailing text after
// the object, and an empty payload segment.
TEST(FederationJwt, UnreadableIssuerGivesNone) {
  const std::string padded_payload = R"({"iss":"https://idp.example.com","n":12})";
  std::string padded = util::encoding::base64url_encode(padded_payload);
  // Ensures the payload length needs padding, so the loop below really appends '='.
  ASSERT_NE(padded.size() % 4, 0u);
  while (padded.size() % 4) padded += '=';
  const std::string cases[] = {
      "no-dots-at-all",
      with_payload_piece(padded),
      jwt("not json"),
      jwt(R"({"sub":"me"})"),
      jwt(R"({"iss":""})"),
      jwt(R"({"iss":null})"),
      jwt(R"({"iss":42})"),
      jwt(R"({"iss":"https://a.example","iss":"https://b.example"})"),
      jwt(R"({"iss":"https://a.example"} trailing)"),
      "a..b",
  };
  for (const auto& token : cases) EXPECT_EQ(auth::oauth::jwt::issuer(token), std::nullopt) << token;
}

// host_of accepts any scheme or none, lowercases the host and drops user info, port and path; no
// host, or a host with a space, gives nullopt.
TEST(FederationHostOf, LowerCasedHostOfAnyUrl) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Idp.Example.COM/oauth2/default", "idp.example.com"},
      {"HTTPS://WORKSPACE.EXAMPLE.COM", "workspace.example.com"},
      {"spiffe://Trust.Example/ns/prod", "trust.example"},
      {"idp.example.com", "idp.example.com"},
      {"idp.example.com:8443/path", "idp.example.com"},
      {"https://user@idp.example.com:443/", "idp.example.com"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"https://", std::nullopt},
      {"", std::nullopt},
      {"https://bad host", std::nullopt},
  };
  // value() unwraps the outer result, so the optional host itself is compared.
  for (const auto& c : cases) EXPECT_EQ(host_of(c.text).value(), c.host) << c.text;
}

// Only access_token is required; token_type defaults to Bearer and expires_in to 3600, and unknown
// fields such as scope are ignored.
TEST(FederationExchangeResponse, DefaultsAndStrictReading) {
  auto minimal = util::json::read<ExchangeResponse>(R"({"access_token":"t","scope":"ignored"})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_EQ(minimal->access_token, "t");
  EXPECT_EQ(minimal->token_type, "Bearer");
  EXPECT_EQ(minimal->expires_in, 3600);

  auto full = util::json::read<ExchangeResponse>(R"({"access_token":"t","token_type":"DPoP","expires_in":60})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->token_type, "DPoP");
  EXPECT_EQ(full->expires_in, 60);

  // Rejected: a missing access_token, a duplicated key, expires_in as a string, trailing text
  // after the object, and input that is not JSON.
  for (const char* bad : {R"({"token_type":"Bearer"})", R"({"access_token":"a","access_token":"b"})",
                          R"({"access_token":"a","expires_in":"60"})", R"({"access_token":"a"} x)", "<html>"})
    EXPECT_FALSE(util::json::read<ExchangeResponse>(bad).has_value()) << bad;
}

// The workspace URL has an upper-case host and extra slashes; every value below must come back
// unchanged.
TEST(FederationProvider, ValuesThatAreNotForeignJwtsPassThroughUnchanged) {
  auto rt = runtime();
  auto inner = std::make_shared<ScriptedProvider>(std::string());
  // No HTTP client: an attempted exchange would show up as a warning.
  auto provider = build_on(*rt, inner, "https://WS.example.com//");
  auto capture = logging::testing::capture();
  // Values pass through when the scheme is not exactly 'Bearer ', when the token is not a JWT or
  // its issuer has no host, or when the issuer's host equals the workspace host ignoring case,
  // whatever the issuer's scheme or path.
  const std::string cases[] = {
      "bearer " + kForeign,
      "BEARER " + kForeign,
      "Basic dXNlcjpwYXNz",
      "Bearer",
      "Bearer not-a-jwt",
      "Bearer " + jwt(R"({"sub":"no issuer"})"),
      "Bearer " + jwt_from("https://"),
      "Bearer " + jwt_from("HTTPS://WS.EXAMPLE.COM/oidc"),
      "Bearer " + jwt_from("ws.example.com"),
      "Bearer " + jwt_from("spiffe://ws.Example.com/ns"),
  };
  for (const auto& value : cases) {
    inner->set(value);
    EXPECT_EQ(provider->get_auth_header().value(), value);
  }
  // No warnings means no exchange was even attempted.
  EXPECT_THAT(warnings(capture), testing::IsEmpty());
}

// The inner error is returned as it came, retryable flag included, and extra_headers is delegated
// to the inner provider.
TEST(FederationProvider, InnerFailureAndExtraHeadersAreForwardedUnchanged) {
  auto rt = runtime();
  auto inner = std::make_shared<ScriptedProvider>(
      Err(kernel_error::Error::unauthenticated().message("login required").with_retryable(true)));
  auto provider = build_on(*rt, inner, "https://ws.example.com");
  auto header = provider->get_auth_header();
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error(), kernel_error::Error::unauthenticated().message("login required").with_retryable(true));
  EXPECT_EQ(provider->extra_headers().value(), (auth::HeaderList{{"x-extra", "1"}}));
}

TEST(FederationProvider, DebugFormHidesInnerProviderAndCache) {
  auto rt = runtime();
  auto inner = std::make_shared<ScriptedProvider>("Bearer " + kForeign);
  auto provider = build_on(*rt, inner, "https://ws.example.com/", "fed-client");
  // The token endpoint is the workspace origin plus /oidc/v1/token with the trailing slash
  // dropped; the inner provider and the cache print as redacted, and the client as weak.
  EXPECT_EQ(provider->debug_description(),
            "FederationProvider { inner: \"<redacted>\", token_endpoint: \"https://ws.example.com/oidc/v1/token\", "
            "workspace_host: \"ws.example.com\", identity_federation_client_id: Some(\"fed-client\"), "
            "http_client: <weak>, cache: <redacted>, exchanging: false }");
  // The call leaves a fallback entry holding the foreign token, which the description must still
  // not print.
  provider->get_auth_header();  // caches a fallback entry
  EXPECT_THAT(provider->debug_description(), testing::Not(testing::HasSubstr(kForeign)));
  // A workspace URL without a valid host leaves workspace_host empty.
  auto anonymous = build_on(*rt, inner, "https://bad host");
  EXPECT_THAT(anonymous->debug_description(),
              testing::HasSubstr("workspace_host: \"\", identity_federation_client_id: None"));
}

// With no HTTP client every exchange fails, so each call returns the original header and caches it
// as a fallback.
TEST(FederationProvider, FailedExchangeFallsBackToTheOriginalTokenFor60Seconds) {
  auto rt = runtime();
  FakeClock clock;
  auto inner = std::make_shared<ScriptedProvider>("Bearer " + kForeign);
  // The HTTP client is gone: every exchange fails.
  auto provider = build_on(*rt, inner, "https://ws.example.com", std::nullopt, {}, clock);
  const std::string expected_warning =
      "Token federation: exchange failed, falling back to original token: InvalidArgument: "
      "Token federation HTTP client is no longer available";
  {
    auto capture = logging::testing::capture();
    EXPECT_EQ(provider->get_auth_header().value(), "Bearer " + kForeign);
    EXPECT_THAT(warnings(capture), testing::ElementsAre(expected_warning));
  }
  {
    auto capture = logging::testing::capture();
    clock.advance(60s);  // 40 s of the fallback entry left: still used
    EXPECT_EQ(provider->get_auth_header().value(), "Bearer " + kForeign);
    EXPECT_THAT(warnings(capture), testing::IsEmpty());
  }
  {
    auto capture = logging::testing::capture();
    // At 61 s the fallback is no longer used: the exchange is attempted again and warns again.
    clock.advance(1s);
    EXPECT_EQ(provider->get_auth_header().value(), "Bearer " + kForeign);
    EXPECT_THAT(warnings(capture), testing::ElementsAre(expected_warning));
  }
}

// With no workspace host, no issuer can match it, so even an arbitrary issuer is exchanged; the
// exchange fails here for want of a client.
TEST(FederationProvider, WorkspaceWithoutHostExchangesEveryIssuer) {
  auto rt = runtime();
  auto inner = std::make_shared<ScriptedProvider>("Bearer " + jwt_from("https://anything.example"));
  auto provider = build_on(*rt, inner, "https://bad host");
  auto capture = logging::testing::capture();
  EXPECT_EQ(provider->get_auth_header().value(), "Bearer " + jwt_from("https://anything.example"));
  EXPECT_THAT(warnings(capture), testing::ElementsAre(testing::StartsWith("Token federation: exchange failed")));
}

// On a current-thread run time the exchange is skipped on every call, with one warning each; no
// cache entry stops the second warning.
TEST(FederationProvider, CurrentThreadRunTimeNeverExchanges) {
  auto rt = runtime(util::runtime::RuntimeFlavor::CurrentThread);
  auto inner = std::make_shared<ScriptedProvider>("Bearer " + kForeign);
  auto provider = build_on(*rt, inner, "https://ws.example.com");
  auto capture = logging::testing::capture();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(provider->get_auth_header().value(), "Bearer " + kForeign);
  const std::string skip =
      "Token federation: skipping exchange on a current-thread runtime (cannot block safely); using original token";
  EXPECT_THAT(warnings(capture), testing::ElementsAre(skip, skip));
}

// Against the local service's token-exchange endpoint.
class FederationExchange : public testing::Test {
 protected:
  // The service starts once for the suite; a failed start is kept so that each test's SetUp
  // reports it instead of using a null pointer.
  static void SetUpTestSuite() {
    auto started = test_support::LocalSeaProcess::start();
    if (started)
      sea_ = started->release();
    else
      start_error_ = started.error();
  }
  static void TearDownTestSuite() {
    delete sea_;
    sea_ = nullptr;
  }

  // reset clears the service's journal and scripted state so each test counts only its own
  // requests; the quick retry settings keep failing calls short.
  void SetUp() override {
    ASSERT_NE(sea_, nullptr) << start_error_;
    sea_->reset();
    client::retry::RetryConfig quick{.min_wait = 10ms, .max_wait = 20ms, .overall_timeout = 10s, .max_retries = 1};
    auto made = client::http::SelvandrixHttpClient::new_({}, client::retry::build_retry_configs(quick, {}));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    client_ = *made;
    rt_ = runtime();
  }

  std::shared_ptr<FederationProvider> provider(std::shared_ptr<auth::AuthProvider> inner,
                                               std::optional<std::string> client_id = std::nullopt) {
    // The workspace URL is the service's own base URL, so tokens the service issued count as its
    // own; every provider shares the fixture's clock and client.
    return build_on(*rt_, std::move(inner), sea_->base_url() + "/", std::move(client_id), client_, clock_);
  }

  // Journal entries for the token endpoint only, in request order.
  std::vector<test_support::JournalEntry> exchanges() const {
    std::vector<test_support::JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.path == "/oidc/v1/token") out.push_back(std::move(entry));
    return out;
  }

  // The service's answer to a request carrying this Authorization value.
  long api_status(const std::string& authorization) const {
    // Sends a GET for an unknown statement with the given Authorization value and returns only the
    // HTTP status.
    return sea_->request("GET", sea_->base_url() + "/api/2.0/sql/statements/no-such-statement", "",
                         {"Authorization: " + authorization})
        .status;
  }

  static inline test_support::LocalSeaProcess* sea_ = nullptr;
  static inline std::string start_error_;
  std::shared_ptr<client::http::SelvandrixHttpClient> client_;
  std::shared_ptr<util::runtime::Runtime> rt_;
  FakeClock clock_;
};

// The default lifetime is 3600 s: with 50 s left the cached token is still served, with 39 s left
// it is exchanged again, so the refresh point lies between.
TEST_F(FederationExchange, ForeignTokenIsExchangedOnceThenServedFromTheCache) {
  auto federation = provider(std::make_shared<auth::pat::PersonalAccessToken>(kForeign));
  auto capture = logging::testing::capture();
  auto first = federation->get_auth_header();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_THAT(*first, testing::StartsWith("Bearer sea-"));
  EXPECT_EQ(api_status(*first), 404);  // accepted: the statement is unknown, not the caller
  clock_.advance(3550s);  // 50 s left: still served
  EXPECT_EQ(federation->get_auth_header().value(), *first);

  auto sent = exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body is form-encoded: the jwt-bearer grant type, the foreign token as assertion, scope
  // sql, and the flag asking for the original token when it already authenticates.
  EXPECT_EQ(sent[0].body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + kForeign +
                              "&scope=sql&return_original_token_if_authenticated=true");
  EXPECT_EQ(sent[0].header("Accept"), "*/*");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The exchange request carries no Authorization header; the foreign token travels only in the
  // body.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_THAT(capture.messages(logging::Level::Debug),
              testing::Contains("Token federation: exchanged foreign-issuer token for in-house token"));
  EXPECT_THAT(warnings(capture), testing::IsEmpty());

  clock_.advance(11s);  // 39 s left: exchanged anew
  EXPECT_THAT(federation->get_auth_header().value(), testing::AllOf(testing::StartsWith("Bearer sea-"),
                                                                    testing::Ne(*first)));
  EXPECT_EQ(exchanges().size(), 2u);
}

// An issuer on the service's own host passes through, and the empty journal shows no request was
// sent.
TEST_F(FederationExchange, WorkspaceTokenPassesUnchangedWithoutARequest) {
  const std::string own = jwt_from(sea_->base_url() + "/oidc");
  auto federation = provider(std::make_shared<auth::pat::PersonalAccessToken>(own));
  EXPECT_EQ(federation->get_auth_header().value(), "Bearer " + own);
  EXPECT_TRUE(sea_->journal().empty());
}

// Each case makes the token endpoint fail with a 400 status or an unparsable body. Two calls then
// make one request, because the second call is served the cached fallback, and the warning never
// includes the token.
TEST_F(FederationExchange, FailedExchangeFallsBackWithAWarningAndIsNotRetriedAtOnce) {
  struct Case {
    const char* fault;
    const char* warning;
  };
  const Case cases[] = {
      {R"({"path": "^/oidc/v1/token$", "status": 400})",
       "Token federation: exchange failed, falling back to original token: InvalidArgument: "},
      {R"({"path": "^/oidc/v1/token$", "malformed_json": true})",
       "Token federation: exchange failed, falling back to original token: Unauthenticated: "
       "Failed to parse token-exchange response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    sea_->reset();
    sea_->script_fault(c.fault);
    FakeClock clock;
    auto federation = build_on(*rt_, std::make_shared<auth::pat::PersonalAccessToken>(kForeign), sea_->base_url(),
                               std::nullopt, client_, clock);
    auto capture = logging::testing::capture();
    EXPECT_EQ(federation->get_auth_header().value(), "Bearer " + kForeign);
    EXPECT_EQ(federation->get_auth_header().value(), "Bearer " + kForeign);
    EXPECT_EQ(exchanges().size(), 1u);
    auto warned = warnings(capture);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], testing::StartsWith(c.warning));
    EXPECT_THAT(warned[0], testing::Not(testing::HasSubstr(kForeign)));

    clock.advance(61s);  // the fallback entry has run out: the next call tries again
    // The retry gets an exchanged token, so the scripted fault no longer applies.
    EXPECT_THAT(federation->get_auth_header().value(), testing::StartsWith("Bearer sea-"));
    EXPECT_EQ(exchanges().size(), 2u);
  }
}

// Memory refused to the exchange says nothing of the token: the call fails
// and nothing is remembered, so the next call exchanges instead of sending
// the foreign token the service refuses.
TEST_F(FederationExchange, RefusedExchangeFailsTheCallAndLeavesNoFallback) {
  auto federation = provider(std::make_shared<auth::pat::PersonalAccessToken>(kForeign));
  {
    // While no_handle is alive, creating the transfer fails; the fault is disarmed when the scope
    // ends.
    test_support::ArmedFault no_handle(util::runtime::fault_points::Point::CurlHandle);
    auto refused = federation->get_auth_header();
    ASSERT_FALSE(refused) << refused.value();
    EXPECT_EQ(refused.error().to_string(),
              "ResourceExhausted: out of memory while creating the transfer of POST " + sea_->base_url());
  }
  // No request reached the service.
  EXPECT_TRUE(exchanges().empty());
  auto next = federation->get_auth_header();
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_THAT(*next, testing::StartsWith("Bearer sea-"));
  EXPECT_EQ(api_status(*next), 404);
  EXPECT_EQ(exchanges().size(), 1u);
}

// With a client id the body ends with that id, form-encoded ('fed client' becomes 'fed+client'),
// and the return-original flag is left out.
TEST_F(FederationExchange, IdentityFederationClientIdIsSentInsteadOfReturnOriginal) {
  auto federation = provider(std::make_shared<auth::pat::PersonalAccessToken>(kForeign), "fed client");
  ASSERT_THAT(federation->get_auth_header().value(), testing::StartsWith("Bearer sea-"));
  auto sent = exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, testing::EndsWith("&scope=sql&identity_federation_client_id=fed+client"));
  EXPECT_THAT(sent[0].body, testing::Not(testing::HasSubstr("return_original_token_if_authenticated")));
}

TEST_F(FederationExchange, ShortLivedOrReplacedEntriesAreExchangedAgain) {
  // A lifetime of 40 s is never served from the cache once any time has passed.
  sea_->settings(R"({"token_ttl_s": 40})");
  // With a 40 s lifetime, one second later 39 s remain, below the refresh point, so the second
  // call exchanges again.
  auto short_lived = provider(std::make_shared<auth::pat::PersonalAccessToken>(kForeign));
  short_lived->get_auth_header();
  clock_.advance(1s);
  short_lived->get_auth_header();
  EXPECT_EQ(exchanges().size(), 2u);

  // Two foreign tokens used alternately replace each other's entry.
  sea_->reset();
  auto inner = std::make_shared<ScriptedProvider>("Bearer " + kForeign);
  auto alternating = provider(inner);
  const std::string other = jwt_from("https://other-idp.example.com");
  // The cache holds one entry: each switch of token replaces it, so three calls make three
  // exchanges.
  for (const auto& token : {kForeign, other, kForeign}) {
    inner->set("Bearer " + token);
    EXPECT_THAT(alternating->get_auth_header().value(), testing::StartsWith("Bearer sea-"));
  }
  EXPECT_EQ(exchanges().size(), 3u);
}

TEST_F(FederationExchange, ConcurrentCallersOnRunTimeWorkersShareOneExchange) {
  // The token endpoint answers 0.3 s late, so the first exchange is still in flight when the other
  // callers arrive.
  sea_->script_fault(R"({"path": "^/oidc/v1/token$", "delay": 0.3})");
  auto federation = provider(std::make_shared<auth::pat::PersonalAccessToken>(kForeign));
  constexpr int kCallers = 8;
  // The latch releases all eight callers together; BlockingScope lets a worker of this two-worker
  // run time block in it while the others proceed.
  std::latch ready(kCallers);
  std::vector<util::runtime::JoinHandle<std::string>> calls;
  for (int i = 0; i < kCallers; ++i)
    calls.push_back(rt_->handle().spawn([&] {
      {
        util::runtime::BlockingScope blocking;  // the other callers may run meanwhile
        ready.arrive_and_wait();
      }
      return federation->get_auth_header().value_or("error");
    }));
  std::set<std::string> headers;
  for (auto& call : calls) headers.insert(call.get().value());
  // All callers get the same header from a single request.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_THAT(*headers.begin(), testing::StartsWith("Bearer sea-"));
  EXPECT_EQ(exchanges().size(), 1u);
}

// After the client carries the provider and has used it, dropping the fixture's reference frees
// the client, so the provider holds it only weakly.
TEST_F(FederationExchange, InstalledProviderDoesNotKeepTheHttpClientAlive) {
  auto federation = provider(std::make_shared<auth::pat::PersonalAccessToken>(kForeign));
  client_->set_auth_provider(federation);
  auto answer = client_->execute({.method = "GET",
                                  .url = sea_->base_url() + "/api/2.0/sql/statements/no-such-statement",
                                  .headers = {},
                                  .body = std::nullopt,
                                  .timeout = std::nullopt},
                                 client::retry::RequestType::GetStatementStatus);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().http_status, 404);  // the exchanged token was accepted

  std::weak_ptr<client::http::SelvandrixHttpClient> watched = client_;
  client_.reset();
  EXPECT_TRUE(watched.expired());
}
