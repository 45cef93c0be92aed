// Sessions: the builder's refusals and defaults, the settings derived for the
// HTTP client, session open against the local SEA service, and the end of a
// session (close, and the background delete on release).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "auth/pat.hpp"

#include "client/http/client.hpp"
#include "logging/testing.hpp"
#include "session/auth_assembly.hpp"
#include "session/session.hpp"
#include "session/transport_double.hpp"
#include "support/captured_events.hpp"
#include "support/eventually.hpp"
#include "support/local_sea_suite.hpp"
#include "runtime/fault.hpp"
#include "runtime/runtime.hpp"

namespace {

using test_support::eventually;
using test_support::events_with;
using test_support::field_of;
using namespace std::chrono_literals;
using client::retry::RequestCategory;
using client::retry::RetryConfig;
using config::AuthConfig;
using kernel_error::ErrorCode;
using logging::Level;
using session::Session;
using session::SessionBuilder;
using session_test::TransportDouble;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// POST requests go to exactly this path; DELETE goes to it plus "/" and the session id, with the
// warehouse id as the query.
constexpr std::string_view kSessions = "/api/2.0/sql/sessions";
// Copies the characters of the text into a Bytes record; the refusal cases use it to build PEM
// inputs that are not usable certificates.
config::Bytes bytes(std::string_view text) { return config::Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------- builder and settings

TEST(SessionBuilder, FillsEveryAbsentRecordWithItsDefaults) {
  // assemble() only builds the configuration records and sends nothing, so these defaults can be
  // checked without a service.
  SessionBuilder builder;
  builder.http_path("example.test/", "/sql/1.0/warehouses/wh1?o=42").auth(AuthConfig::Pat{"tok"});
  auto assembled = builder.assemble();
  ASSERT_TRUE(assembled) << assembled.error().to_string();
  const config::SessionConfig& c = *assembled;

  EXPECT_EQ(c.connection, (config::ConnectionConfig{"https://example.test", "wh1", "42"}));
  EXPECT_TRUE(c.http.custom_headers.empty());
  EXPECT_EQ(c.http.request_timeout, 120s);
  EXPECT_EQ(c.http.retry_overall_timeout, 900s);
  EXPECT_EQ(c.http.retry_min_wait, 1s);
  EXPECT_EQ(c.http.retry_max_wait, 60s);
  EXPECT_EQ(c.http.max_connections, 100u);
  EXPECT_EQ(c.http.retry_max_attempts, 5u);
  EXPECT_EQ(c.tls, config::TlsConfig{});
  EXPECT_FALSE(c.tls.client_cert_pem || c.tls.client_key_pem || c.tls.custom_ca_cert);
  EXPECT_FALSE(c.logging.level || c.logging.log_file);
  EXPECT_EQ(c.result, (config::ResultConfig{10, 16, 4, true, false, false}));
  EXPECT_EQ(c.telemetry, (config::TelemetryConfig{5s, 100ms, 5s, 60s, 100, 3, 5, false, true}));
  EXPECT_FALSE(c.proxy || c.defaults || c.driver_system_configuration);
  EXPECT_TRUE(c.session_conf.empty());
}

// Records given whole are kept as given, and a setter called twice keeps only its last value.
// session_conf is replaced, not merged, so the first map is lost.
TEST(SessionBuilder, TakesGivenRecordsUnchangedAndTheLastValueWins) {
  config::HttpConfig http;
  http.request_timeout = 7s;
  http.max_connections = 3;
  config::ResultConfig result;
  result.max_chunks_in_memory = 2;
  SessionBuilder builder;
  builder.connection({"https://h", "w", std::nullopt})
      .auth(AuthConfig::Pat{"first"})
      .auth(AuthConfig::Pat{"second"})
      .http(http)
      .result(result)
      .defaults({"cat", std::nullopt, false})
      .session_conf({{"a", "1"}})
      .session_conf({{"b", "2"}});
  auto c = builder.assemble();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(std::get<AuthConfig::Pat>(c->auth).token, "second");
  EXPECT_EQ(c->http, http);
  EXPECT_EQ(c->result, result);
  EXPECT_EQ(c->defaults, (config::DefaultOpts{"cat", std::nullopt, false}));
  EXPECT_EQ(c->session_conf, (config::SessionConf{{"b", "2"}}));
}

// The failed http_path is stored in the builder and reported by assemble() even though
// connection() was called first. Only a later good http_path clears it.
TEST(SessionBuilder, AFailedHttpPathIsReportedUntilAGoodOneReplacesIt) {
  SessionBuilder builder;
  builder.auth(AuthConfig::Pat{"tok"}).connection({"https://h", "w", std::nullopt}).http_path("h", "/nowhere");
  auto refused = builder.assemble();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message_text,
            "http_path '/nowhere' does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}");

  // The endpoints form is also accepted, and its id fills warehouse_id.
  builder.http_path("h", "/sql/1.0/endpoints/e7");
  auto assembled = builder.assemble();
  ASSERT_TRUE(assembled) << assembled.error().to_string();
  EXPECT_EQ(assembled->connection.warehouse_id, "e7");
}

// build_http_client_config copies read_timeout from request_timeout and max_connections_per_host
// from max_connections. connect_timeout is 30s, and the second argument becomes org_id.
TEST(SessionSettings, HttpClientSettingsComeFromTheRecords) {
  config::SessionConfig c;
  c.http.request_timeout = 45s;
  c.http.max_connections = 7;
  c.http.custom_headers = {{"X-One", "1"}, {"X-Two", "2"}};
  auto plain = session::build_http_client_config(c, std::nullopt);
  EXPECT_EQ(plain.user_agent, "SelvandrixSQLKernel/1.1.0");
  EXPECT_EQ(plain.connect_timeout, 30s);
  EXPECT_EQ(plain.read_timeout, 45s);
  EXPECT_EQ(plain.max_connections_per_host, 7u);
  EXPECT_EQ(plain.proxy, client::http::ProxyConfig{});
  EXPECT_EQ(plain.tls, client::http::TlsConfig::from_public(c.tls));
  EXPECT_EQ(plain.custom_headers, c.http.custom_headers);
  EXPECT_FALSE(plain.org_id);

  // The proxy record is copied field by field into the client's proxy config; with no proxy record
  // the client's proxy stays at its default.
  c.proxy = config::ProxyConfig{"http://proxy:3128", "user", "secret", "localhost"};
  auto with_proxy = session::build_http_client_config(c, "99");
  EXPECT_EQ(with_proxy.proxy, (client::http::ProxyConfig{"http://proxy:3128", "user", "secret", "localhost"}));
  EXPECT_EQ(with_proxy.org_id, "99");
}

// With default records, the Sea category takes the http record's waits, budget and attempts.
// Morvelkast and Auth keep their own budgets and attempt counts, and Telemetry is built from the
// telemetry record. No warning is logged, because the default max wait of 60s is not below the min
// wait of 1s.
TEST(SessionSettings, RetrySettingsPerCategory) {
  auto capture = logging::testing::capture();
  config::SessionConfig c;
  auto defaults = session::build_retry_configs_for_session(c);
  EXPECT_EQ(defaults.at(RequestCategory::Sea), (RetryConfig{1s, 60s, 900s, 5, std::nullopt}));
  EXPECT_EQ(defaults.at(RequestCategory::Morvelkast), (RetryConfig{1s, 60s, 20s, 0, std::nullopt}));
  EXPECT_EQ(defaults.at(RequestCategory::Auth), (RetryConfig{1s, 60s, 30s, 3, std::nullopt}));
  EXPECT_EQ(defaults.at(RequestCategory::Telemetry), (RetryConfig{100ms, 100ms, 5s, 3, std::nullopt}));
  EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());

  // A caller's record changes the statement category and what the others do not fix.
  c.http.retry_min_wait = 5s;
  // The max wait of 1s is below the min of 5s, so it is raised to 5s, and each category's max wait
  // below ends up at 5s.
  c.http.retry_max_wait = 1s;
  c.http.retry_overall_timeout = 10s;
  c.http.retry_max_attempts = 9;
  c.telemetry.retry_delay = 250ms;
  c.telemetry.close_flush_timeout = 2s;
  c.telemetry.max_retries = 1;
  // Worked result: Sea takes 5s/5s with the caller's 10s budget and 9 attempts. Morvelkast and
  // Auth take only the waits and keep 20s/0 and 30s/3. Telemetry uses the retry delay of 250ms as
  // both waits, close_flush_timeout as its budget and max_retries as its attempts.
  auto raised = session::build_retry_configs_for_session(c);
  EXPECT_EQ(raised.at(RequestCategory::Sea), (RetryConfig{5s, 5s, 10s, 9, std::nullopt}));
  EXPECT_EQ(raised.at(RequestCategory::Morvelkast), (RetryConfig{5s, 5s, 20s, 0, std::nullopt}));
  EXPECT_EQ(raised.at(RequestCategory::Auth), (RetryConfig{5s, 5s, 30s, 3, std::nullopt}));
  EXPECT_EQ(raised.at(RequestCategory::Telemetry), (RetryConfig{250ms, 250ms, 2s, 1, std::nullopt}));

  auto warned = events_with(capture, Level::Warn, "retry_max_wait is below retry_min_wait");
  // Exactly one warning is logged although the raised max wait feeds three categories.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message,
            "retry_max_wait is below retry_min_wait; raising retry_max_wait to retry_min_wait (a backoff bound is a "
            "tuning hint, not a hard failure)");
  EXPECT_EQ(warned[0].target, logging::KERNEL_TARGET);
  // The warning's fields carry the values as the caller gave them, before the raise.
  EXPECT_EQ(field_of(warned[0], "retry_min_wait"), "5s");
  EXPECT_EQ(field_of(warned[0], "retry_max_wait"), "1s");
}

TEST(SessionAuth, EveryProviderIsWrappedInTheFederationLayer) {
  // build_auth_provider runs inside a runtime through block_on_in_runtime, so the test creates a
  // one-worker runtime for it.
  auto runtime = util::runtime::Runtime::create({.thread_name = "auth-test", .worker_threads = 1});
  ASSERT_TRUE(runtime);
  auto client = client::http::SelvandrixHttpClient::new_({}, session::build_retry_configs_for_session({}));
  ASSERT_TRUE(client) << client.error().to_string();
  config::SessionConfig c;
  c.auth = AuthConfig::Pat{"secret-token", "fed-client"};
  auto provider = util::runtime::block_on_in_runtime((*runtime)->handle(), [&] {
    // The host ends in two slashes, yet the token endpoint in the description has a single slash
    // before oidc, so trailing slashes are trimmed before the path is appended.
    return session::build_auth_provider("https://example.test//", c, *client);
  });
  ASSERT_TRUE(provider) << provider.error().to_string();
  const std::string description = (*provider)->debug_description();
  EXPECT_THAT(description, StartsWith("FederationProvider {"));
  EXPECT_THAT(description, HasSubstr("\"https://example.test/oidc/v1/token\""));
  EXPECT_THAT(description, HasSubstr("Some(\"fed-client\")"));
  // The description names the federation client id but must never contain the token itself.
  EXPECT_THAT(description, ::testing::Not(HasSubstr("secret-token")));
  // A token that is not a JWT passes through unchanged.
  auto header = (*provider)->get_auth_header();
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_EQ(*header, "Bearer secret-token");
}

// ---------------------------------------------------------------- against the local SEA service

class SessionService : public test_support::LocalSeaSuite {
 protected:
  // The local service starts once for the whole suite. SetUp resets it so each test's journal and
  // scripted faults are its own.
  static void SetUpTestSuite() { start_service("session-test"); }
  void SetUp() override {
    ASSERT_NE(sea_, nullptr);
    sea_->reset();
  }

  // A builder pointed at the local service with its token; it is returned by value, so each case
  // changes its own copy.
  static SessionBuilder builder() {
    SessionBuilder b;
    b.http_path(sea_->base_url(), sea_->http_path()).auth(AuthConfig::Pat{sea_->token()});
    return b;
  }
  static Result<Session> open(SessionBuilder& b) {
    return util::runtime::block_on_in_runtime((*runtime_)->handle(), [&] { return b.open(); });
  }
  // Keeps only the journal entries the API server recorded for the given method, so the tests can
  // count requests of one kind.
  static std::vector<test_support::JournalEntry> requests(std::string_view method) {
    std::vector<test_support::JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.server == "api" && entry.method == method) out.push_back(std::move(entry));
    return out;
  }

};


// Several cases reset the builder to empty to show which refusal wins when more than one applies.
// A bad http_path is reported before a missing connection, and a missing connection before missing
// auth. The local service URL is http, so any mTLS identity on it is refused before a client is
// built.
TEST_F(SessionService, RefusalsComeInOrderWithoutAnyTraffic) {
  // The PEM markers are present but the body is not a certificate, so any check that goes past the
  // scheme refuses it at client build.
  const auto pem = bytes("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::function<void(SessionBuilder&)> set_up;
    ErrorCode code;
    std::string message;  // a prefix
  };
  const std::vector<Case> cases = {
      {"bad http path before missing connection and auth",
       [](SessionBuilder& b) { b = SessionBuilder(); b.http_path("h", "/sql/1.0/nowhere"); },
       ErrorCode::InvalidArgument,
       "http_path '/sql/1.0/nowhere' does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}"},
      {"missing connection before missing auth", [](SessionBuilder& b) { b = SessionBuilder(); },
       ErrorCode::InvalidArgument, "SessionBuilder requires `connection(...)` or `http_path(...)`"},
      {"missing auth",
       [](SessionBuilder& b) { b = SessionBuilder(); b.http_path(sea_->base_url(), sea_->http_path()); },
       ErrorCode::InvalidArgument, "SessionBuilder requires `auth(...)`"},
      {"mTLS identity with an http host",
       [&](SessionBuilder& b) { b.tls({std::nullopt, pem, pem, false, false}); }, ErrorCode::InvalidArgument,
       "mTLS client identity requires an HTTPS endpoint; got scheme 'http'"},
      {"mTLS identity with a host without scheme",
       [&](SessionBuilder& b) {
         // A host with no scheme is reported as '<missing>' rather than taken as http.
         b.connection({"127.0.0.1:1", "w", std::nullopt}).tls({std::nullopt, pem, pem, false, false});
       },
       ErrorCode::InvalidArgument, "mTLS client identity requires an HTTPS endpoint; got scheme '<missing>'"},
      {"mTLS identity with HTTPS in capitals passes to the client build",
       [&](SessionBuilder& b) {
         // The scheme check ignores case, so capital HTTPS passes it, and the refusal comes from
         // the client build on the unusable PEM.
         b.connection({"HTTPS://127.0.0.1:1", "w", std::nullopt}).tls({std::nullopt, pem, pem, false, false});
       },
       ErrorCode::InvalidArgument, "Failed to construct HTTP client: InvalidArgument: "},
      {"a certificate without its key fails the client build",
       [&](SessionBuilder& b) { b.tls({std::nullopt, pem, std::nullopt, false, false}); },
       ErrorCode::InvalidArgument, "Failed to construct HTTP client: InvalidArgument: TlsConfig.client_cert_pem"},
      {"a CA that is not PEM fails the client build",
       [&](SessionBuilder& b) { b.tls({bytes("not a certificate"), std::nullopt, std::nullopt, false, false}); },
       ErrorCode::InvalidArgument, "Failed to construct HTTP client: InvalidArgument: Invalid PEM bytes"},
      {"a proxy URL of another scheme fails the client build",
       [](SessionBuilder& b) { b.proxy({"ftp://127.0.0.1:1"}); }, ErrorCode::InvalidArgument,
       "Failed to construct HTTP client: InvalidArgument: Proxy URL must use http:// or https:// scheme"},
      {"memory refused for the HTTP client",
       [](SessionBuilder&) { util::runtime::fault_points::arm(util::runtime::fault_points::Point::CurlHandle); },
       ErrorCode::ResourceExhausted,
       "Failed to construct HTTP client: ResourceExhausted: out of memory while creating the HTTP client"},
      {"empty token", [](SessionBuilder& b) { b.auth(AuthConfig::Pat{""}); }, ErrorCode::InvalidArgument,
       "AuthConfig::Pat token must not be empty"},
      {"federation kind", [](SessionBuilder& b) { b.auth(AuthConfig::OAuthFederation{}); },
       ErrorCode::InvalidArgument, "AuthConfig::OAuthFederation is reserved for v0.1; not yet wired"},
      {"caller-supplied provider",
       [](SessionBuilder& b) {
         b.auth(AuthConfig::External{std::make_shared<auth::pat::PersonalAccessToken>("t")});
       },
       ErrorCode::InvalidArgument, "AuthConfig::External is reserved; v0 wires PAT + OAuthM2M + OAuthU2M only"},
      {"client credentials without a secret", [](SessionBuilder& b) { b.auth(AuthConfig::OAuthM2M{"id", ""}); },
       ErrorCode::InvalidArgument, "AuthConfig::OAuthM2M requires non-empty client_id and client_secret"},
      {"client credentials with an unusable token endpoint",
       [](SessionBuilder& b) { b.auth(AuthConfig::OAuthM2M{"id", "secret", std::nullopt, "not a url"}); },
       ErrorCode::InvalidArgument, "Invalid authorization endpoint URL: "},
      {"service principal without an id",
       [](SessionBuilder& b) { b.auth(AuthConfig::AzureServicePrincipal{"", "s"}); }, ErrorCode::InvalidArgument,
       "AuthConfig::AzureServicePrincipal requires non-empty azure_client_id and azure_client_secret"},
      {"key-based client credentials without a key id",
       [](SessionBuilder& b) { b.auth(AuthConfig::OAuthM2MPrivateKey{"id", "/k.pem", ""}); },
       ErrorCode::InvalidArgument,
       "AuthConfig::OAuthM2MPrivateKey requires non-empty client_id, jwt_key_file, and jwt_kid"},
      {"key-based client credentials without a key file",
       [](SessionBuilder& b) { b.auth(AuthConfig::OAuthM2MPrivateKey{"id", "/no/such/k.pem", "kid"}); },
       ErrorCode::InvalidArgument, "Failed to parse private key: No such file or directory"},
  };
  // The expected message is only a prefix, because some refusals append text from the client or
  // parser.
  for (const auto& c : cases) {
    SessionBuilder b = builder();
    c.set_up(b);
    auto opened = open(b);
    // Disarming comes before the assertions so that a failing ASSERT, which returns from the test,
    // cannot leave the fault armed for later cases.
    util::runtime::fault_points::disarm_all();
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
    EXPECT_THAT(opened.error().message_text, StartsWith(c.message)) << c.name;
    // Only a NetworkError would be retryable, and no case here expects one, so every refusal must
    // report retryable false.
    EXPECT_EQ(opened.error().retryable, c.code == ErrorCode::NetworkError) << c.name;
  }

  // Outside any run time: refused before anything is built.
  SessionBuilder outside = builder();
  // Here open() is called on the test thread with no runtime current.
  auto refused = outside.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(refused.error().message_text,
            "Session::open must be called from a corvane runtime context: no asynchronous run time is current on "
            "this thread");

  // An empty journal shows that none of these refusals, the runtime one included, sent a request.
  EXPECT_THAT(sea_->journal(), IsEmpty());
}

// Of the session_conf keys, only ANSI_MODE reaches the request body and the stored session_conf.
// The result keys are applied on the client side, without regard to case, and morvelkast_enabled
// with "maybe" is rejected with a warning and leaves its value unchanged.
TEST_F(SessionService, OpensWithTheSessionBodyAndKeepsClientResultSettings) {
  auto capture = logging::testing::capture();
  SessionBuilder b = builder();
  b.defaults({"memory", "main", false})
      .session_conf({{"ANSI_MODE", "true"},
                     {"COMPLEX_TYPES_AS_JSON", "true"},
                     {"morvelkast_enabled", "maybe"},
                     {"Morvelkast_Max_Chunks_In_Memory", "300"},
                     {"INLINE_MAX_CHUNKS_IN_MEMORY", "2"},
                     {"inline_max_chunks_in_memory", "8"}});
  auto session = open(b);
  ASSERT_TRUE(session) << session.error().to_string();

  auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, kSessions);
  // The body carries the warehouse id, catalog and schema from defaults, the filtered
  // session_confs and execution_mode FAST. COMPLEX_TYPES_AS_JSON and the chunk keys are absent.
  EXPECT_EQ(posts[0].body, "{\"warehouse_id\":\"" + sea_->warehouse_id() +
                               "\",\"catalog\":\"memory\",\"schema\":\"main\",\"session_confs\":{\"ANSI_MODE\":"
                               "\"true\"},\"execution_mode\":\"FAST\"}");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + sea_->token());
  EXPECT_EQ(posts[0].header("User-Agent"), "SelvandrixSQLKernel/1.1.0");

  const session::SessionInner& inner = *session->inner();
  EXPECT_FALSE(inner.session_id.empty());
  EXPECT_EQ(inner.config.session_conf, (config::SessionConf{{"ANSI_MODE", "true"}}));
  // Applied in byte order: the lower-case spelling sorts last and wins.
  EXPECT_EQ(inner.config.result, (config::ResultConfig{10, 256, 8, true, true, false}));
  EXPECT_FALSE(inner.ignore_transactions);
  EXPECT_TRUE(inner.autocommit.load());
  EXPECT_FALSE(inner.closed.load());
  EXPECT_EQ(inner.runtime, (*runtime_)->handle());

  auto invalid = events_with(capture, Level::Warn, "ignoring invalid client-side result knob in session_conf");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].message, "ignoring invalid client-side result knob in session_conf; keeping current value");
  EXPECT_EQ(field_of(invalid[0], "key"), "morvelkast_enabled");
  EXPECT_EQ(field_of(invalid[0], "value"), "maybe");
  EXPECT_THAT(field_of(invalid[0], "error"), StartsWith("InvalidArgument: "));
  EXPECT_EQ(events_with(capture, Level::Warn, "clamping morvelkast_max_chunks_in_memory to the ceiling").size(), 1u);

  // The debug event carries host and warehouse_id as structured fields, not only as text.
  auto creating = events_with(capture, Level::Debug, "creating session");
  ASSERT_EQ(creating.size(), 1u);
  EXPECT_EQ(field_of(creating[0], "host"), sea_->base_url());
  EXPECT_EQ(field_of(creating[0], "warehouse_id"), sea_->warehouse_id());
  ASSERT_TRUE(std::move(*session).close());
}

// With no defaults or session_conf, the body holds only the warehouse id and execution mode, and
// the result config stays at its default.
TEST_F(SessionService, WithoutDefaultsNoCatalogOrSchemaAndTransactionsIgnored) {
  SessionBuilder b = builder();
  auto session = open(b);
  ASSERT_TRUE(session) << session.error().to_string();
  auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "{\"warehouse_id\":\"" + sea_->warehouse_id() + "\",\"execution_mode\":\"FAST\"}");
  EXPECT_TRUE((*session)->ignore_transactions);
  EXPECT_EQ((*session)->config.result, config::ResultConfig{});
  ASSERT_TRUE(std::move(*session).close());
}

TEST_F(SessionService, CloseSendsOneDeleteAndASecondCloseNothing) {
  // The capture is started before open so that the span made at open, and the close's events
  // inside it, are recorded.
  auto capture = logging::testing::capture();  // before open, which makes the span
  SessionBuilder b = builder();
  auto session = open(b);
  ASSERT_TRUE(session) << session.error().to_string();
  const std::string id = (*session)->session_id;
  // The copy shares the same inner state, so closing through one handle marks the other closed.
  Session other = *session;

  ASSERT_TRUE(std::move(*session).close());
  // close() consumes the handle, leaving its inner pointer null.
  EXPECT_EQ(session->inner(), nullptr);
  EXPECT_TRUE(other->closed.load());
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, std::string(kSessions) + "/" + id);
  EXPECT_EQ(deletes[0].query, "warehouse_id=" + sea_->warehouse_id());
  EXPECT_EQ(deletes[0].status, 200);
  // The close runs inside the session's span.
  auto deleting = events_with(capture, Level::Debug, "Deleting session at ");
  ASSERT_EQ(deleting.size(), 1u);
  EXPECT_EQ(field_of(deleting[0], "session_id"), id);

  // The other handle sees closed already set, so its close succeeds without sending a second
  // DELETE.
  ASSERT_TRUE(std::move(other).close());
  EXPECT_EQ(requests("DELETE").size(), 1u);
}

// Neither handle is closed. Dropping the last one starts a delete in the background, and the weak
// pointers show the HTTP client and transport are freed once that task ends.
TEST_F(SessionService, ReleaseWithoutCloseDeletesInTheBackgroundAndFreesTheHttpClient) {
  std::string id;
  std::weak_ptr<client::http::SelvandrixHttpClient> http_client;
  std::weak_ptr<client::transport::Transport> transport;
  {
    SessionBuilder b = builder();
    auto session = open(b);
    ASSERT_TRUE(session) << session.error().to_string();
    id = (*session)->session_id;
    http_client = (*session)->http_client;
    transport = (*session)->transport;
    ASSERT_FALSE(http_client.expired());
  }
  // Waiting for both pointers to expire means the background task has finished, so the DELETE
  // count below is final.
  EXPECT_TRUE(eventually([&] { return http_client.expired() && transport.expired(); }));
  // Once the delete task has let go of the transport, no other delete can come.
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, std::string(kSessions) + "/" + id);
}

TEST_F(SessionService, ADeleteAnswered5xxStillCloses) {
  config::HttpConfig http;
  // Zero retry attempts means the scripted 500 is answered once and not retried, giving exactly
  // one DELETE.
  http.retry_max_attempts = 0;
  SessionBuilder b = builder();
  b.http(http);
  auto session = open(b);
  ASSERT_TRUE(session) << session.error().to_string();
  const std::string id = (*session)->session_id;
  std::weak_ptr<client::transport::Transport> transport = (*session)->transport;
  Session other = *session;
  sea_->script_fault(R"({"method": "DELETE", "path": "/sessions/", "status": 500})");

  // Capture starts after open, so only the close's events are seen.
  auto capture = logging::testing::capture();
  // A 5xx on delete is logged as a warning, yet close still succeeds and marks every handle
  // closed.
  ASSERT_TRUE(std::move(*session).close());
  EXPECT_TRUE(other->closed.load());
  auto warned = events_with(capture, Level::Warn, "delete_session failed after HTTP retries");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message,
            "delete_session failed after HTTP retries; server-side session will be reclaimed by idle timeout");
  EXPECT_EQ(field_of(warned[0], "session_id"), id);

  ASSERT_TRUE(std::move(other).close());
  // Both handles are consumed by close, and no release started a background delete that could hold
  // the transport.
  EXPECT_TRUE(transport.expired());  // nothing was left running in the background
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].status, 500);
}

// ---------------------------------------------------------------- close and release with a transport double

class SessionClose : public ::testing::Test {
 protected:
  void SetUp() override {
    // One worker takes tasks in order: a task spawned after a release runs
    // after any delete that release started.
    auto created = util::runtime::Runtime::create({.thread_name = "close-test", .worker_threads = 1});
    ASSERT_TRUE(created) << created.error().to_string();
    runtime_ = *created;
  }

  // Builds the inner state directly around the transport double with the id "sess-1", so close and
  // release can be checked without any service.
  Session make_session() {
    return Session(std::make_shared<session::SessionInner>(runtime_->handle(), config::SessionConfig{}, "sess-1",
                                                           transport_,
                                                           std::make_shared<telemetry::runtime::TelemetryRuntime>()));
  }
  // Returns once every task spawned before it has run.
  void drain() const { runtime_->handle().spawn([] {}).wait(); }

  // Created fresh in each SetUp, so tasks from one test never run in another.
  std::shared_ptr<util::runtime::Runtime> runtime_;
  // Records every call as a "kind:id" string and can be given queued results, such as a failing
  // delete.
  std::shared_ptr<TransportDouble> transport_ = std::make_shared<TransportDouble>();
};

// Release without close hands the delete to the runtime. Waiting for the call and then draining
// shows that exactly one delete was sent and nothing followed it.
TEST_F(SessionClose, ReleaseOfANeverClosedSessionDeletesOnceInTheBackground) {
  { Session session = make_session(); }
  ASSERT_TRUE(transport_->wait_for_calls("delete:", 1));
  drain();
  EXPECT_THAT(transport_->calls(), ElementsAre("delete:sess-1"));
}

// The queued failure is returned by close unchanged, and closed stays false on the shared state.
// The release of the other handle therefore deletes again in the background: two calls.
TEST_F(SessionClose, AFailedCloseIsReturnedAndTheReleaseDeletesOnceMore) {
  const auto failure = kernel_error::Error::invalid_argument().message("Failed to build request: bad id");
  transport_->queue_delete(Err(failure));
  Session session = make_session();
  Session other = session;
  auto closed = std::move(session).close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), failure.to_string());
  EXPECT_FALSE(other->closed.load());

  { Session released = std::move(other); }
  ASSERT_TRUE(transport_->wait_for_calls("delete:", 2));
  drain();
  EXPECT_THAT(transport_->calls(), ElementsAre("delete:sess-1", "delete:sess-1"));
}

// The second close runs its delete at once and succeeds, setting closed, so the releases that
// follow send nothing more.
TEST_F(SessionClose, ASecondCloseAfterAFailureTriesAgainAndTheReleaseSendsNothing) {
  transport_->queue_delete(Err(kernel_error::Error::invalid_argument().message("Failed to build request: x")));
  Session session = make_session();
  Session other = session;
  ASSERT_FALSE(std::move(session).close());
  ASSERT_TRUE(std::move(other).close());
  drain();
  EXPECT_THAT(transport_->calls(), ElementsAre("delete:sess-1", "delete:sess-1"));
}

// A successful close sends its delete at once: the call is already recorded without any wait, and
// the later release adds none.
TEST_F(SessionClose, ClosingOneHandleDeletesNowAndTheOthersReleaseSendsNothing) {
  Session session = make_session();
  Session held_by_a_statement = session;
  ASSERT_TRUE(std::move(session).close());
  EXPECT_THAT(transport_->calls(), ElementsAre("delete:sess-1"));
  EXPECT_TRUE(held_by_a_statement->closed.load());
  { Session released = std::move(held_by_a_statement); }
  drain();
  EXPECT_THAT(transport_->calls(), ElementsAre("delete:sess-1"));
}

// With an id, the cleanup sends a cancel and then a close for that statement on the runtime; with
// no id it sends nothing, so exactly two calls are seen before the session's own close.
TEST_F(SessionClose, TimeoutCleanupGoesToTheSessionsManager) {
  Session session = make_session();
  session->dispatch_timeout_cleanup("st-1");
  session->dispatch_timeout_cleanup(std::nullopt);
  ASSERT_TRUE(transport_->wait_for_calls("close:", 1));
  EXPECT_THAT(transport_->calls(), ElementsAre("cancel:st-1", "close:st-1"));
  ASSERT_TRUE(std::move(session).close());
}

}  // namespace
