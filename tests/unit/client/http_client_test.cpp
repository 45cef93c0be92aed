// Construction of the HTTP client: User-Agent rework, header checks, proxy
// settings, the provider slot and the debug forms.
#include "client/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing.hpp"

namespace {

using namespace std::chrono_literals;
using client::http::HttpClientConfig;
using client::http::SelvandrixHttpClient;
using logging::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

client::retry::RetryConfigs retry_configs() {
  return client::retry::build_retry_configs({10ms, 20ms, 5s, 2, std::nullopt}, {});
}

HttpClientConfig with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  HttpClientConfig config;
  config.custom_headers = std::move(headers);
  return config;
}

// The `len` field of the truncation warning, if there was one.
std::optional<std::string> truncation_len(const logging::testing::Capture& capture) {
  for (const auto& event : capture.events())
    if (event.level == Level::Warn && event.message == "caller User-Agent exceeds 1024 bytes; truncating")
      for (const auto& field : event.fields)
        if (field.name == "len") return field.text;
  return std::nullopt;
}

TEST(HttpClientConstruction, CallerUserAgent) {
  const std::string configured = HttpClientConfig{}.user_agent;
  const std::string long_ascii(1030, 'u');
  const std::string straddling = std::string(1023, 'a') + "\xC3\xA9" + "tail";  // é spans bytes 1023-1024
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;
    std::vector<std::pair<std::string, std::string>> remaining;
    std::optional<std::string> warned_len;
  };
  const std::vector<Case> cases = {
      {"none", {{"X-A", "1"}}, configured, {{"X-A", "1"}}, std::nullopt},
      {"last wins, all removed",
       {{"User-Agent", "a"}, {"X-A", "1"}, {"user-agent", "  b \t"}},
       "b",
       {{"X-A", "1"}},
       std::nullopt},
      {"blank keeps configured", {{"USER-AGENT", "   "}, {"X-B", "2"}}, configured, {{"X-B", "2"}}, std::nullopt},
      {"unicode white space trimmed", {{"User-Agent", "\xE2\x80\x83tool/1\xE3\x80\x80"}}, "tool/1", {}, std::nullopt},
      {"cut to 1024 bytes", {{"User-Agent", " " + long_ascii + " "}}, long_ascii.substr(0, 1024), {}, "1030"},
      {"cut before a split character", {{"User-Agent", straddling}}, std::string(1023, 'a'), {},
       std::to_string(straddling.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = logging::testing::capture();
    auto client = SelvandrixHttpClient::new_(with_headers(c.headers), retry_configs());
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ((*client)->config().user_agent, c.user_agent);
    EXPECT_EQ((*client)->config().custom_headers, c.remaining);
    EXPECT_EQ(truncation_len(capture), c.warned_len);
  }
}

TEST(HttpClientConstruction, CustomHeaderChecks) {
  struct Case {
    std::pair<std::string, std::string> header;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{"X-Tab", "a\tb"}, std::nullopt},
      {{"X-High", "caf\xC3\xA9"}, std::nullopt},
      {{"Authorization", "Bearer mine"}, std::nullopt},  // passes here, skipped on every request
      {{"X-Empty", ""}, std::nullopt},
      {{"bad name", "v"}, R"(invalid custom HTTP header name "bad name": invalid HTTP header name)"},
      {{"", "v"}, R"(invalid custom HTTP header name "": invalid HTTP header name)"},
      {{"X:Y", "v"}, R"(invalid custom HTTP header name "X:Y": invalid HTTP header name)"},
      {{"X-LF", "a\nInjected: 1"}, R"(invalid custom HTTP header value for "X-LF": failed to parse header value)"},
      {{"X-CR", "a\r"}, R"(invalid custom HTTP header value for "X-CR": failed to parse header value)"},
      {{"X-NUL", std::string("a\0b", 3)}, R"(invalid custom HTTP header value for "X-NUL": failed to parse header value)"},
      {{"X-DEL", "a\x7F"}, R"(invalid custom HTTP header value for "X-DEL": failed to parse header value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.first);
    auto client = SelvandrixHttpClient::new_(with_headers({c.header}), retry_configs());
    if (!c.message) {
      EXPECT_TRUE(client) << client.error().to_string();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, kernel_error::ErrorCode::InvalidArgument);
    EXPECT_FALSE(client.error().retryable);
    EXPECT_EQ(client.error().message_text, *c.message);
  }
  // The first failure ends construction.
  auto client = SelvandrixHttpClient::new_(with_headers({{"X-1", "a\n"}, {"bad name", "v"}}), retry_configs());
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message_text, HasSubstr("\"X-1\""));
}

TEST(HttpClientConstruction, ProxySettings) {
  struct Case {
    client::http::ProxyConfig proxy;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {{"socks5://127.0.0.1:1080", {}, {}, {}},
       "Proxy URL must use http:// or https:// scheme, got: 'socks5://127.0.0.1:1080'",
       {}},
      {{"HTTP://proxy:3128", {}, {}, {}}, "Proxy URL must use http:// or https:// scheme, got: 'HTTP://proxy:3128'", {}},
      {{"proxy:3128", {}, {}, {}}, "Proxy URL must use http:// or https:// scheme, got: 'proxy:3128'", {}},
      {{"http://[::1", {}, {}, {}}, "Invalid proxy URL 'http://[::1': ", {}},
      {{"http://proxy:3128", "user", {}, " a.example , b.example,c "}, std::nullopt, {}},
      {{"http://old:secret@proxy:3128", "user", "pw", {}},
       std::nullopt,
       {"Proxy URL contains embedded credentials, but explicit username/password are also set; explicit "
        "credentials take precedence"}},
      {{"https://proxy:3128", {}, "pw", {}},
       std::nullopt,
       {"Proxy password provided without username; password will be ignored"}},
      {{{}, "user", "pw", "a.example"},
       std::nullopt,
       {"Proxy credentials provided but no proxy URL set; credentials will be ignored",
        "Proxy bypass_hosts provided but no proxy URL set; bypass list will be ignored (env var NO_PROXY is "
        "unaffected)"}},
      {{{}, {}, "pw", {}}, std::nullopt, {}},  // a lone password is ignored silently
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy.debug_string());
    auto capture = logging::testing::capture();
    HttpClientConfig config;
    config.proxy = c.proxy;
    auto client = SelvandrixHttpClient::new_(config, retry_configs());
    if (c.error) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().code, kernel_error::ErrorCode::InvalidArgument);
      EXPECT_THAT(client.error().message_text, ::testing::StartsWith(*c.error));
    } else {
      EXPECT_TRUE(client) << client.error().to_string();
    }
    EXPECT_EQ(capture.messages(Level::Warn), c.warnings);
  }
}

TEST(HttpClientConstruction, ProxyDebugEventShowsCleanedSettingsWithoutSecrets) {
  auto capture = logging::testing::capture();
  HttpClientConfig config;
  config.proxy = {"http://me:urlsecret@proxy:3128", "user", "pwsecret", "a , b"};
  ASSERT_TRUE(SelvandrixHttpClient::new_(config, retry_configs()));
  EXPECT_THAT(capture.messages(Level::Debug),
              Contains("HTTP client configured with proxy: http://[REDACTED]@proxy:3128 (bypass_hosts: \"a , b\")"));
  for (const auto& event : capture.events()) EXPECT_THAT(event.text(), Not(HasSubstr("secret")));
}

TEST(HttpClientConstruction, TlsSwitchWarnings) {
  auto capture = logging::testing::capture();
  HttpClientConfig config;
  config.org_id = "1234";
  config.tls.enabled = false;
  config.tls.allow_self_signed = true;
  config.tls.allow_hostname_mismatch = true;
  ASSERT_TRUE(SelvandrixHttpClient::new_(config, retry_configs()));
  auto warnings = capture.messages(Level::Warn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "TLS is disabled — connections will use plain HTTP");
  EXPECT_THAT(warnings[1], ::testing::StartsWith("TLS certificate validation is disabled — this is insecure"));
  EXPECT_THAT(warnings[1], HasSubstr("this disables ALL certificate validation."));
  EXPECT_EQ(warnings[2],
            "TLS hostname verification is disabled — this is insecure and should only be used in development");
  for (const auto& event : capture.events())
    if (event.level == Level::Warn && event.message != warnings[0]) {
      ASSERT_EQ(event.fields.size(), 1u);
      EXPECT_EQ(event.fields[0].name, "org_id");
      EXPECT_THAT(event.fields[0].text, HasSubstr("1234"));
    }
  EXPECT_THAT(capture.messages(Level::Debug), Contains("SelvandrixHttpClient initialised"));

  // Explicit false switches say nothing.
  auto quiet = logging::testing::capture();
  HttpClientConfig plain;
  plain.tls.enabled = true;
  plain.tls.allow_self_signed = false;
  plain.tls.allow_hostname_mismatch = false;
  ASSERT_TRUE(SelvandrixHttpClient::new_(plain, retry_configs()));
  EXPECT_THAT(quiet.messages(Level::Warn), IsEmpty());
}

TEST(HttpClientConstruction, TlsFromPublicRecord) {
  config::TlsConfig pub;
  pub.custom_ca_cert = config::Bytes{'c', 'a'};
  pub.client_key_pem = config::Bytes{'k'};
  pub.allow_hostname_mismatch = true;
  auto tls = client::http::TlsConfig::from_public(pub);
  EXPECT_FALSE(tls.trusted_certificate_path);
  EXPECT_EQ(tls.trusted_certificate_pem, pub.custom_ca_cert);
  EXPECT_FALSE(tls.client_cert_pem);
  EXPECT_EQ(tls.client_key_pem, pub.client_key_pem);
  EXPECT_FALSE(tls.enabled);
  EXPECT_EQ(tls.allow_self_signed, false);
  EXPECT_EQ(tls.allow_hostname_mismatch, true);
}

TEST(HttpClientConstruction, DebugFormsHideSecrets) {
  HttpClientConfig config;
  config.tls.trusted_certificate_pem = client::http::Bytes(12, 'c');
  config.tls.client_cert_pem = client::http::Bytes(7, 'c');
  config.tls.client_key_pem = client::http::Bytes{'K', 'E', 'Y', 'S', 'E', 'C', 'R', 'E', 'T'};
  config.proxy = {"http://proxy:3128", "user", "PROXYSECRET", {}};
  config.custom_headers = {{"X-Trace", "t1"}, {"Authorization", "Bearer HEADERSECRET"}};
  EXPECT_EQ(config.tls.debug_string(),
            "TlsConfig { enabled: none, allow_self_signed: none, allow_hostname_mismatch: none, "
            "trusted_certificate_path: none, trusted_certificate_pem: <12 bytes>, client_cert_pem: <7 bytes>, "
            "client_key_pem: <redacted> }");
  EXPECT_EQ(config.proxy.debug_string(),
            "ProxyConfig { url: \"http://proxy:3128\", username: \"user\", password: [REDACTED], bypass_hosts: none }");
  std::string text = config.debug_string();
  EXPECT_THAT(text, ::testing::StartsWith("HttpClientConfig { connect_timeout: 30s, read_timeout: 120s, "
                                          "max_connections_per_host: 100, user_agent: \"SelvandrixSQLKernel/1.1.0\""));
  EXPECT_THAT(text, HasSubstr("(\"X-Trace\", \"t1\")"));
  for (const char* secret : {"KEYSECRET", "PROXYSECRET", "HEADERSECRET"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
}

class StaticProvider : public auth::AuthProvider {
 public:
  explicit StaticProvider(std::string value) : value_(std::move(value)) {}
  std::string debug_description() const override { return "StaticProvider"; }
  Result<std::string> get_auth_header() override { return value_; }

 private:
  std::string value_;
};

TEST(HttpClientConstruction, ProviderSlotIsSetOnce) {
  auto client = SelvandrixHttpClient::new_(HttpClientConfig{}, retry_configs());
  ASSERT_TRUE(client);
  auto missing = (*client)->auth_header();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_FALSE(missing.error().retryable);
  EXPECT_EQ(missing.error().message_text, "Auth provider not set. Call set_auth_provider() first.");
  EXPECT_FALSE((*client)->auth_extra_headers());
  EXPECT_THAT((*client)->debug_string(), HasSubstr("auth_provider: <not yet initialised>"));

  auto capture = logging::testing::capture();
  (*client)->set_auth_provider(std::make_shared<StaticProvider>("Bearer first"));
  (*client)->set_auth_provider(std::make_shared<StaticProvider>("Bearer second"));
  EXPECT_EQ((*client)->auth_header().value(), "Bearer first");
  EXPECT_EQ((*client)->auth_extra_headers().value(), auth::HeaderList{});
  EXPECT_EQ(capture.messages(Level::Error), std::vector<std::string>{"Auth provider can only be set once"});
}

TEST(HttpClientConstruction, RetryConfigByCategory) {
  auto configs = retry_configs();
  configs.erase(client::retry::RequestCategory::Telemetry);
  auto client = SelvandrixHttpClient::new_(HttpClientConfig{}, configs);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->retry_config(client::retry::RequestCategory::Auth), configs.at(client::retry::RequestCategory::Auth));
  auto capture = logging::testing::capture();
  EXPECT_EQ((*client)->retry_config(client::retry::RequestCategory::Telemetry).max_retries, 0u);
  EXPECT_THAT(capture.messages(Level::Error), Contains("All categories should have retry configs"));
}

}  // namespace
