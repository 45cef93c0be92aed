#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "c_abi/session_config.hpp"
#include "logging/testing.hpp"
#include "selvandrix_sql_kernel.h"
#include "support/config_handle.hpp"
#include "support/fork_child.hpp"
#include "support/refused_memory.hpp"

using c_abi::session::AuthSpec;
using c_abi::session::ConnectionSpec;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

using ConfigPtr = test_support::ConfigHandle;

ConfigPtr make_config() {
  KernelSessionConfig* raw = nullptr;
  EXPECT_EQ(kernel_session_config_new(&raw), 0);
  return ConfigPtr(raw);
}

std::string last_message() {
  KernelErrorInfo info{};
  return kernel_get_last_error(&info) ? info.message : "<none>";
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The retry setter's warnings among the captured events, as the callback would receive them.
std::vector<std::string> retry_warnings(const logging::testing::Capture& capture) {
  std::vector<std::string> texts;
  for (const auto& e : capture.events()) {
    if (!e.message.starts_with("retry ")) continue;
    EXPECT_EQ(e.level, logging::Level::Warn);
    EXPECT_EQ(e.target, logging::KERNEL_TARGET);
    texts.push_back(e.text());
  }
  return texts;
}

TEST(CAbiSessionConfig, NewHandleHoldsTheDefaults) {
  EXPECT_EQ(kernel_session_config_new(nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_session_config_new: out must not be null");

  auto c = make_config();
  EXPECT_FALSE(c->connection || c->auth || c->identity_federation_client_id || c->oauth_token_endpoint ||
               c->oauth_scopes || c->proxy || c->request_timeout || c->max_connections || c->retry ||
               c->driver_system_configuration);
  EXPECT_EQ(c->token_cache, config::TokenCacheConfig{});
  EXPECT_TRUE(c->token_cache.enabled);
  EXPECT_EQ(c->tls, config::TlsConfig{});
  EXPECT_TRUE(c->custom_headers.empty());
  EXPECT_TRUE(c->session_conf.empty());
  EXPECT_EQ(c->result, config::ResultConfig{});
  EXPECT_TRUE(c->ignore_transactions);
  EXPECT_EQ(c->telemetry, config::TelemetryConfig{});

  kernel_session_config_free(nullptr);  // does nothing
}

TEST(CAbiSessionConfig, FreeLeavesTheLastError) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_auth_pat(nullptr, "t"), 1);
  kernel_session_config_free(c.release());
  EXPECT_EQ(last_message(), "config handle must not be null");
}

// The refusal of a handle that is not live needs memory for its text; when
// that is refused too, nothing is thrown into the C caller and the handle is
// left alone.
TEST(CAbiSessionConfig, FreeOfAHandleNotLiveThrowsNothingWithoutMemory) {
  int not_a_handle = 0;
  bool threw = false;
  {
    test_support::RefusedMemory refused;
    try {
      kernel_session_config_free(reinterpret_cast<KernelSessionConfig*>(&not_a_handle));
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_GT(test_support::RefusedMemory::refusals(), 0);
  kernel_session_config_free(reinterpret_cast<KernelSessionConfig*>(&not_a_handle));
  EXPECT_THAT(last_message(), ::testing::HasSubstr("is not live"));
}

// In a fresh process: the handle registry's first use is refused memory, a
// later one makes it; a fork after that neither hangs nor finds it locked.
void fork_after_a_refused_first_use_of_the_registry() {
  alarm(20);  // a hang ends the child with SIGALRM
  int not_a_handle = 0;
  auto* junk = reinterpret_cast<KernelSessionConfig*>(&not_a_handle);
  {
    test_support::RefusedMemory refused;
    kernel_session_config_free(junk);
  }
  kernel_session_config_free(junk);
  // The registry's lock is free in the child.
  _exit(test_support::forked_child_exits_cleanly([junk] { kernel_session_config_free(junk); }) ? 0 : 1);
}

TEST(CAbiSessionConfigDeathTest, AForkAfterARefusedFirstUseOfTheRegistryGoesThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_after_a_refused_first_use_of_the_registry(), ::testing::ExitedWithCode(0), "");
}

TEST(CAbiSessionConfig, ConnectionTargetsReplaceEachOther) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_http_path(c.get(), "h", "/sql/1.0/warehouses/w"), 0);
  ASSERT_EQ(kernel_session_config_set_warehouse(c.get(), "host", "wh"), 0);
  auto* warehouse = std::get_if<ConnectionSpec::Warehouse>(&*c->connection);
  ASSERT_NE(warehouse, nullptr);
  EXPECT_EQ(warehouse->host, "host");
  EXPECT_EQ(warehouse->warehouse_id, "wh");

  ASSERT_EQ(kernel_session_config_set_http_path(c.get(), " Host/ ", "p"), 0);  // kept as given
  auto* path = std::get_if<ConnectionSpec::HttpPath>(&*c->connection);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->host, " Host/ ");
  EXPECT_EQ(path->http_path, "p");

  EXPECT_EQ(kernel_session_config_set_warehouse(c.get(), "other", nullptr), 1);
  EXPECT_EQ(last_message(), "warehouse_id must not be null");
  EXPECT_NE(std::get_if<ConnectionSpec::HttpPath>(&*c->connection), nullptr);
}

TEST(CAbiSessionConfig, AuthChoiceIsTheLastSuccessfulOne) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_auth_pat(c.get(), ""), 0);  // empty tokens fail only at open
  EXPECT_EQ(std::get<AuthSpec::Pat>(*c->auth).token, "");

  EXPECT_EQ(kernel_session_config_set_auth_m2m(c.get(), "id", nullptr), 1);
  EXPECT_EQ(last_message(), "client_secret must not be null");
  EXPECT_TRUE(std::holds_alternative<AuthSpec::Pat>(*c->auth));

  ASSERT_EQ(kernel_session_config_set_auth_m2m(c.get(), "id", "secret"), 0);
  auto& m2m = std::get<AuthSpec::M2m>(*c->auth);
  EXPECT_EQ(m2m.client_id, "id");
  EXPECT_EQ(m2m.client_secret, "secret");

  ASSERT_EQ(kernel_session_config_set_auth_u2m(c.get(), nullptr, 0, nullptr), 0);
  auto& u2m = std::get<AuthSpec::U2m>(*c->auth);
  EXPECT_FALSE(u2m.client_id || u2m.redirect_port || u2m.scopes);
  ASSERT_EQ(kernel_session_config_set_auth_u2m(c.get(), "cid", 8050, "a,b"), 0);
  auto& u2m_set = std::get<AuthSpec::U2m>(*c->auth);
  EXPECT_EQ(u2m_set.redirect_port, 8050);
  EXPECT_EQ(u2m_set.scopes, "a,b");

  ASSERT_EQ(kernel_session_config_set_auth_m2m_jwt(c.get(), "id", "key.pem", "kid", nullptr, "RS256", nullptr,
                                                   "https://t"),
            0);
  auto& jwt = std::get<AuthSpec::M2mJwt>(*c->auth);
  EXPECT_EQ(jwt.jwt_key_file, "key.pem");
  EXPECT_FALSE(jwt.jwt_passphrase);
  EXPECT_EQ(jwt.jwt_algorithm, "RS256");
  EXPECT_EQ(jwt.token_url, "https://t");

  ASSERT_EQ(kernel_session_config_set_auth_azure_sp(c.get(), "aid", "asecret", nullptr, ""), 0);
  auto& azure = std::get<AuthSpec::AzureSp>(*c->auth);
  EXPECT_FALSE(azure.azure_tenant_id);
  EXPECT_EQ(azure.azure_workspace_resource_id, "");
}

TEST(CAbiSessionConfig, OAuthDetailsSurviveAChangeOfChoice) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_identity_federation_client_id(c.get(), ""), 0);
  ASSERT_EQ(kernel_session_config_set_oauth_scopes(c.get(), " , ,"), 0);
  ASSERT_EQ(kernel_session_config_set_oauth_token_endpoint(c.get(), "https://idp/token"), 0);
  ASSERT_EQ(kernel_session_config_set_u2m_token_cache_config(c.get(), false, "pass"), 0);
  ASSERT_EQ(kernel_session_config_set_auth_pat(c.get(), "t"), 0);
  ASSERT_EQ(kernel_session_config_set_auth_m2m(c.get(), "id", "s"), 0);
  EXPECT_EQ(c->identity_federation_client_id, "");
  EXPECT_EQ(c->oauth_scopes, " , ,");
  EXPECT_EQ(c->oauth_token_endpoint, "https://idp/token");
  EXPECT_EQ(c->token_cache, (config::TokenCacheConfig{.passphrase = "pass", .enabled = false}));

  EXPECT_EQ(kernel_session_config_set_identity_federation_client_id(c.get(), nullptr), 1);
  EXPECT_EQ(last_message(), "client_id must not be null");
  EXPECT_EQ(c->identity_federation_client_id, "");

  ASSERT_EQ(kernel_session_config_set_u2m_token_cache_config(c.get(), true, nullptr), 0);
  EXPECT_EQ(c->token_cache, config::TokenCacheConfig{});
}

TEST(CAbiSessionConfig, ProxyIsReplacedAsAWhole) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_proxy(c.get(), "http://proxy:3128", "user", "pw", "a,b"), 0);
  ASSERT_EQ(kernel_session_config_set_proxy(c.get(), "http://other:8080", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(c->proxy->url, "http://other:8080");
  EXPECT_FALSE(c->proxy->username || c->proxy->password || c->proxy->bypass_hosts);
}

TEST(CAbiSessionConfig, TlsBuffersAreCopied) {
  auto c = make_config();
  const std::uint8_t anything = 0;
  ASSERT_EQ(kernel_session_config_set_tls_trusted_certs(c.get(), &anything, 0), 0);
  EXPECT_EQ(c->tls.custom_ca_cert, config::Bytes{});

  std::string cert = "CERT", key = "KEY";
  auto* cert_bytes = reinterpret_cast<const std::uint8_t*>(cert.data());
  auto* key_bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  EXPECT_EQ(kernel_session_config_set_tls_client_certificate(c.get(), cert_bytes, cert.size(), key_bytes, 0), 1);
  EXPECT_EQ(last_message(), "mTLS client key must be a non-empty PEM buffer");
  EXPECT_FALSE(c->tls.client_cert_pem || c->tls.client_key_pem);

  ASSERT_EQ(kernel_session_config_set_tls_client_certificate(c.get(), cert_bytes, cert.size(), key_bytes, key.size()),
            0);
  cert = "XXXX";
  EXPECT_EQ(c->tls.client_cert_pem, bytes("CERT"));
  EXPECT_EQ(c->tls.client_key_pem, bytes("KEY"));

  ASSERT_EQ(kernel_session_config_set_tls_allow_self_signed(c.get(), true), 0);
  ASSERT_EQ(kernel_session_config_set_tls_skip_hostname_verification(c.get(), true), 0);
  EXPECT_TRUE(c->tls.allow_self_signed);
  EXPECT_TRUE(c->tls.allow_hostname_mismatch);
}

TEST(CAbiSessionConfig, HttpSettings) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_request_timeout(c.get(), 1500), 0);
  EXPECT_EQ(c->request_timeout, 1500ms);
  ASSERT_EQ(kernel_session_config_set_request_timeout(c.get(), 0), 0);
  EXPECT_FALSE(c->request_timeout);

  ASSERT_EQ(kernel_session_config_set_max_connections(c.get(), 7), 0);
  EXPECT_EQ(kernel_session_config_set_max_connections(c.get(), 0), 1);
  EXPECT_EQ(last_message(), "max_connections must be greater than 0");
  EXPECT_EQ(c->max_connections, 7u);

  ASSERT_EQ(kernel_session_config_set_custom_header(c.get(), "X-A", "1"), 0);
  ASSERT_EQ(kernel_session_config_set_custom_header(c.get(), "X-A", "2"), 0);
  EXPECT_EQ(kernel_session_config_set_custom_header(c.get(), "X-B", nullptr), 1);
  EXPECT_EQ(last_message(), "header value must not be null");
  EXPECT_THAT(c->custom_headers, ElementsAre(Pair("X-A", "1"), Pair("X-A", "2")));
}

TEST(CAbiSessionConfig, RetrySettings) {
  struct Case {
    std::uint64_t min_ms, max_ms;
    std::uint32_t retries;
    std::uint64_t overall_ms;
    std::chrono::nanoseconds min, max;
    std::optional<std::chrono::nanoseconds> overall;
    std::uint32_t stored_retries;
    std::vector<std::string> warnings;  // texts as the callback would receive them
  };
  const std::string raised =
      "retry max_wait_ms is below min_wait_ms; raising max_wait_ms to min_wait_ms (a backoff bound is a tuning "
      "hint, not a hard failure)";
  const std::string exhausted =
      "retry overall_timeout_ms is below min_wait_ms; the retry budget is exhausted before the first backoff, so "
      "no retries will run";
  std::vector<Case> cases = {
      {1000, 5000, 3, 0, 1s, 5s, std::nullopt, 3, {}},
      {2000, 1000, 3, 0, 2s, 2s, std::nullopt, 3, {raised + " min_wait_ms=2000 max_wait_ms=1000"}},
      {1000, 5000, 3, 500, 1s, 5s, 500ms, 3,
       {exhausted + " overall_timeout_ms=500 min_wait_ms=1000 max_retries=3"}},
      {1000, 1000, 4294967295u, 1000, 1s, 1s, 1s, 4294967294u, {}},
      {1500, 10, 0, 1, 1500ms, 1500ms, 1ms, 0,
       {raised + " min_wait_ms=1500 max_wait_ms=10", exhausted + " overall_timeout_ms=1 min_wait_ms=1500 max_retries=0"}},
  };
  for (const Case& t : cases) {
    auto c = make_config();
    auto capture = logging::testing::capture();
    ASSERT_EQ(kernel_session_config_set_retry_config(c.get(), t.min_ms, t.max_ms, t.retries, t.overall_ms), 0);
    ASSERT_TRUE(c->retry);
    EXPECT_EQ(c->retry->min_wait, t.min) << t.min_ms;
    EXPECT_EQ(c->retry->max_wait, t.max) << t.min_ms;
    EXPECT_EQ(c->retry->overall_timeout, t.overall) << t.min_ms;
    EXPECT_EQ(c->retry->max_retries, t.stored_retries) << t.min_ms;
    EXPECT_EQ(retry_warnings(capture), t.warnings) << t.min_ms;
  }
}

TEST(CAbiSessionConfig, RetryWithZeroMinimumFailsQuietly) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_retry_config(c.get(), 1000, 2000, 1, 0), 0);
  auto capture = logging::testing::capture();
  EXPECT_EQ(kernel_session_config_set_retry_config(c.get(), 0, 0, 9, 1), 1);
  EXPECT_EQ(last_message(), "retry min_wait_ms must be > 0");
  EXPECT_TRUE(retry_warnings(capture).empty());
  EXPECT_EQ(c->retry->min_wait, 1s);
  EXPECT_EQ(c->retry->max_retries, 1u);
}

TEST(CAbiSessionConfig, SessionAndClientConf) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_session_conf(c.get(), "ANSI_MODE", "true"), 0);
  ASSERT_EQ(kernel_session_config_set_session_conf(c.get(), "ANSI_MODE", "false"), 0);
  ASSERT_EQ(kernel_session_config_set_session_conf(c.get(), "ansi_mode", "x"), 0);
  EXPECT_THAT(c->session_conf, ElementsAre(Pair("ANSI_MODE", "false"), Pair("ansi_mode", "x")));

  auto capture = logging::testing::capture();
  ASSERT_EQ(kernel_session_config_set_client_conf(c.get(), "Morvelkast_Max_Chunks_In_Memory", " 1000 "), 0);
  EXPECT_EQ(c->result.max_chunks_in_memory, 256u);
  EXPECT_THAT(capture.messages(logging::Level::Warn),
              ::testing::Contains(::testing::StartsWith("clamping morvelkast_max_chunks_in_memory")).Times(1));

  EXPECT_EQ(kernel_session_config_set_client_conf(c.get(), "ANSI_MODE", "true"), 1);
  EXPECT_EQ(last_message(),
            "unknown client conf key \"ANSI_MODE\"; recognised client-side result knobs are [\"morvelkast_enabled\", "
            "\"morvelkast_link_prefetch_window\", \"morvelkast_max_chunks_in_memory\", "
            "\"inline_max_chunks_in_memory\", \"complex_types_as_json\", \"intervals_as_string\"]. (Server session "
            "confs like ANSI_MODE / TIMEZONE go through session_conf, not here.)");
  EXPECT_EQ(kernel_session_config_set_client_conf(c.get(), "inline_max_chunks_in_memory", "0"), 1);
  EXPECT_EQ(c->result.inline_max_chunks_in_memory, 4u);
  EXPECT_EQ(c->session_conf.size(), 2u);  // client knobs never land in the session conf

  ASSERT_EQ(kernel_session_config_set_ignore_transactions(c.get(), false), 0);
  EXPECT_FALSE(c->ignore_transactions);
}

TEST(CAbiSessionConfig, DriverSystemConfigurationIsReplacedAsAWhole) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_driver_system_configuration(c.get(), "drv", "1.0", "rt", "2", "vendor", "os",
                                                                  "6.1", "x86_64", "app", "en_US", "UTF-8", "proc"),
            0);
  const auto& full = *c->driver_system_configuration;
  EXPECT_EQ(full.driver_name, "drv");
  EXPECT_EQ(full.driver_version, "1.0");
  EXPECT_EQ(full.os_arch, "x86_64");
  EXPECT_EQ(full.client_app_name, "app");
  EXPECT_EQ(full.process_name, "proc");

  // Members are read in the record's order: driver_version before driver_name.
  EXPECT_EQ(kernel_session_config_set_driver_system_configuration(c.get(), "\xff", "\xff", nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr),
            1);
  EXPECT_EQ(last_message(), "driver_version is not valid UTF-8");
  EXPECT_EQ(c->driver_system_configuration->driver_name, "drv");

  ASSERT_EQ(kernel_session_config_set_driver_system_configuration(c.get(), "only", nullptr, nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr),
            0);
  EXPECT_EQ(*c->driver_system_configuration,
            telemetry::models::DriverSystemConfiguration{.driver_name = "only"});
}

TEST(CAbiSessionConfig, TelemetrySettings) {
  auto c = make_config();
  ASSERT_EQ(kernel_session_config_set_telemetry_config(c.get(), true, 10, 2000, 0, 0, 3000), 0);
  config::TelemetryConfig expected;
  expected.enabled = true;
  expected.batch_size = 10;
  expected.flush_interval = 2s;
  expected.max_retries = 0;
  expected.retry_delay = 0ms;
  expected.close_flush_timeout = 3s;
  EXPECT_EQ(c->telemetry, expected);

  EXPECT_EQ(kernel_session_config_set_telemetry_config(c.get(), false, 0, 1, 1, 1, 1), 1);
  EXPECT_EQ(last_message(), "telemetry batch_size must be > 0");
  EXPECT_EQ(c->telemetry, expected);

  ASSERT_EQ(kernel_session_config_set_telemetry_circuit_breaker_config(c.get(), false, 0, 0), 0);
  expected.circuit_breaker_enabled = false;
  expected.circuit_breaker_threshold = 0;
  expected.circuit_breaker_timeout = 0ms;
  EXPECT_EQ(c->telemetry, expected);

  EXPECT_EQ(kernel_session_config_set_telemetry_circuit_breaker_config(c.get(), true, 3, 0), 1);
  EXPECT_EQ(last_message(), "telemetry circuit breaker timeout_ms must be > 0 when enabled");
  EXPECT_EQ(c->telemetry, expected);
}

TEST(CAbiSessionConfigConversions, ParseScopes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(c_abi::session::parse_scopes("a, b ,,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(c_abi::session::parse_scopes(" , ,"), V{});
  EXPECT_EQ(c_abi::session::parse_scopes(""), V{});
  EXPECT_EQ(c_abi::session::parse_scopes("sql,sql,\u00a0x\u3000"), (V{"sql", "sql", "x"}));
}

TEST(CAbiSessionConfigConversions, AuthSpecToConfig) {
  using config::AuthConfig;
  config::TokenCacheConfig cache{.passphrase = "pp", .enabled = false};

  auto pat = c_abi::session::auth_spec_to_config(AuthSpec::Pat{"tok"}, "https://t", "a", "fed", cache);
  ASSERT_TRUE(pat);
  EXPECT_EQ(std::get<AuthConfig::Pat>(*pat).identity_federation_client_id, "fed");

  auto empty_pat = c_abi::session::auth_spec_to_config(AuthSpec::Pat{""}, {}, {}, {}, cache);
  ASSERT_FALSE(empty_pat);
  EXPECT_EQ(empty_pat.error().message_text, "PAT auth requires a non-empty access token");

  auto m2m = c_abi::session::auth_spec_to_config(AuthSpec::M2m{"id", "s"}, "", " , ", {}, cache);
  ASSERT_TRUE(m2m);
  EXPECT_FALSE(std::get<AuthConfig::OAuthM2M>(*m2m).scopes);
  EXPECT_FALSE(std::get<AuthConfig::OAuthM2M>(*m2m).token_endpoint);  // empty counts as absent

  auto m2m_missing = c_abi::session::auth_spec_to_config(AuthSpec::M2m{"id", ""}, {}, {}, {}, cache);
  ASSERT_FALSE(m2m_missing);
  EXPECT_EQ(m2m_missing.error().message_text, "OAuth M2M auth requires a non-empty client_secret");

  AuthSpec::M2mJwt jwt{.client_id = "id", .jwt_key_file = "k", .jwt_kid = "kid", .scopes = "x", .token_url = "own"};
  auto jwt_own = c_abi::session::auth_spec_to_config(jwt, {}, " , ", "ignored", cache);
  ASSERT_TRUE(jwt_own);
  EXPECT_EQ(std::get<AuthConfig::OAuthM2MPrivateKey>(*jwt_own).scopes, std::vector<std::string>{"x"});
  EXPECT_EQ(std::get<AuthConfig::OAuthM2MPrivateKey>(*jwt_own).token_endpoint, "own");
  auto jwt_handle = c_abi::session::auth_spec_to_config(jwt, "https://t", "y", {}, cache);
  ASSERT_TRUE(jwt_handle);
  EXPECT_EQ(std::get<AuthConfig::OAuthM2MPrivateKey>(*jwt_handle).scopes, std::vector<std::string>{"y"});
  EXPECT_EQ(std::get<AuthConfig::OAuthM2MPrivateKey>(*jwt_handle).token_endpoint, "https://t");

  auto u2m_default = c_abi::session::auth_spec_to_config(AuthSpec::U2m{}, {}, {}, {}, cache);
  ASSERT_TRUE(u2m_default);
  const auto& plain = std::get<AuthConfig::OAuthU2M>(*u2m_default);
  EXPECT_FALSE(plain.client_id || plain.scopes || plain.redirect_ports || plain.callback_timeout);
  EXPECT_EQ(plain.token_cache, cache);
  auto u2m = c_abi::session::auth_spec_to_config(AuthSpec::U2m{"cid", 8050, "own"}, "https://t", {}, "", cache);
  ASSERT_TRUE(u2m);
  const auto& set = std::get<AuthConfig::OAuthU2M>(*u2m);
  EXPECT_EQ(set.redirect_ports, std::vector<std::uint16_t>{8050});
  EXPECT_EQ(set.scopes, std::vector<std::string>{"own"});
  EXPECT_EQ(set.token_endpoint, "https://t");
  EXPECT_EQ(set.identity_federation_client_id, "");

  auto azure = c_abi::session::auth_spec_to_config(AuthSpec::AzureSp{"", "s", {}, {}}, {}, {}, {}, cache);
  ASSERT_FALSE(azure);
  EXPECT_EQ(azure.error().message_text, "Azure SP auth requires a non-empty azure_client_id");
}

TEST(CAbiSessionConfigConversions, MergeHttpConfig) {
  EXPECT_EQ(c_abi::session::merge_http_config({}, std::nullopt, std::nullopt, std::nullopt), config::HttpConfig{});

  c_abi::session::RetrySpec retry{.min_wait = 2s, .max_wait = 3s, .overall_timeout = std::nullopt, .max_retries = 7};
  auto merged = c_abi::session::merge_http_config({{"X-A", "1"}}, 1500ms, 4, retry);
  EXPECT_THAT(merged.custom_headers, ElementsAre(Pair("X-A", "1")));
  EXPECT_EQ(merged.request_timeout, 1500ms);
  EXPECT_EQ(merged.max_connections, 4u);
  EXPECT_EQ(merged.retry_min_wait, 2s);
  EXPECT_EQ(merged.retry_max_wait, 3s);
  EXPECT_EQ(merged.retry_max_attempts, 7u);
  EXPECT_EQ(merged.retry_overall_timeout, 900s);
}

}  // namespace
