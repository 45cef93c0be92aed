// TLS against the local SEA service's test CA: extra roots, the two switches,
// mutual TLS, and the checks of PEM material when the client is built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/pat.hpp"
#include "client/http/client.hpp"
#include "logging/testing.hpp"
#include "support/local_sea_process.hpp"

namespace {

using namespace std::chrono_literals;
using client::http::Bytes;
using client::http::HttpClientConfig;
using client::http::SelvandrixHttpClient;
using client::retry::RequestType;
using kernel_error::ErrorCode;
using logging::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Copies each character of the text into Bytes, one byte per char.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Starts three TLS services: one plain, one that demands a client certificate and one whose
    // certificate names another host. A failed ASSERT returns early, leaving later slots null, so
    // SetUp then fails every test.
    for (auto [slot, options] : {std::pair{&plain_, test_support::LocalSeaOptions{.tls = true}},
                                 std::pair{&mtls_, test_support::LocalSeaOptions{.tls = true, .require_client_cert = true}},
                                 std::pair{&wrong_host_, test_support::LocalSeaOptions{.tls = true, .wrong_host_cert = true}}}) {
      auto started = test_support::LocalSeaProcess::start(options);
      ASSERT_TRUE(started) << started.error();
      *slot = started->release();
    }
  }
  static void TearDownTestSuite() {
    // Each service is deleted and its slot nulled, so a later run of the suite starts from null
    // pointers.
    for (auto* slot : {&plain_, &mtls_, &wrong_host_}) {
      delete *slot;
      *slot = nullptr;
    }
  }
  void SetUp() override { ASSERT_TRUE(plain_ && mtls_ && wrong_host_); }

  // A status request for an unknown statement: 404 proves the TLS session worked.
  static Result<client::http::HttpResponse> probe(const test_support::LocalSeaProcess& sea, HttpClientConfig config) {
    auto client = SelvandrixHttpClient::new_(std::move(config),
                                             client::retry::build_retry_configs({10ms, 10ms, 5s, 0, std::nullopt}, {}));
    if (!client) return Err(client.error());
    (*client)->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>(sea.token()));
    return (*client)->execute({"GET", sea.base_url() + "/api/2.0/sql/statements/none", {}, {}, {}},
                              RequestType::GetStatementStatus);
  }
  static void expect_handshake_ok(const Result<client::http::HttpResponse>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::NotFound) << result.error().to_string();
  }
  // A handshake failure is a NetworkError whose message reports exactly one attempt.
  static void expect_handshake_failed(const Result<client::http::HttpResponse>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::NetworkError) << result.error().to_string();
    EXPECT_THAT(result.error().message_text, StartsWith("HTTP request failed after 1 attempts: "));
  }
  // Trusts the service's test CA by passing the PEM file's contents as bytes, not as a path.
  static HttpClientConfig trusting(const test_support::LocalSeaProcess& sea) {
    HttpClientConfig config;
    config.tls.trusted_certificate_pem = bytes_of(test_support::LocalSeaProcess::read_file(sea.ca_pem()));
    return config;
  }

  static test_support::LocalSeaProcess* plain_;
  static test_support::LocalSeaProcess* mtls_;
  static test_support::LocalSeaProcess* wrong_host_;
};

test_support::LocalSeaProcess* HttpTls::plain_ = nullptr;
test_support::LocalSeaProcess* HttpTls::mtls_ = nullptr;
test_support::LocalSeaProcess* HttpTls::wrong_host_ = nullptr;

TEST_F(HttpTls, CallerRootsAreAddedToTheSystemStore) {
  ASSERT_THAT(plain_->base_url(), StartsWith("https://"));
  // The default config fails, showing the test CA is not trusted unless the caller adds it.
  expect_handshake_failed(probe(*plain_, HttpClientConfig{}));

  auto capture = logging::testing::capture();
  expect_handshake_ok(probe(*plain_, trusting(*plain_)));
  HttpClientConfig by_path;
  by_path.tls.trusted_certificate_path = plain_->ca_pem();
  expect_handshake_ok(probe(*plain_, by_path));
  // Both the byte route and the path route must each log one added certificate, the first naming
  // in-memory bytes and the second naming the file.
  auto debug = capture.messages(Level::Debug);
  EXPECT_THAT(debug, Contains(StartsWith("Added 1 custom CA certificate(s) from in-memory bytes (")));
  EXPECT_THAT(debug, Contains("Added 1 custom CA certificate(s) from: " + plain_->ca_pem()));
}

TEST_F(HttpTls, SkipSwitches) {
  HttpClientConfig self_signed;
  self_signed.tls.allow_self_signed = true;
  auto capture = logging::testing::capture();
  // allow_self_signed succeeds without the CA and must log a warning.
  expect_handshake_ok(probe(*plain_, self_signed));
  EXPECT_THAT(capture.messages(Level::Warn), Contains(StartsWith("TLS certificate validation is disabled")));

  // A certificate for another name: refused despite a trusted root, unless the check is off.
  expect_handshake_failed(probe(*wrong_host_, trusting(*wrong_host_)));
  // The trusted root alone is not enough for the wrong-host service; only allow_hostname_mismatch
  // lets it through, again with a warning.
  auto mismatch = trusting(*wrong_host_);
  mismatch.tls.allow_hostname_mismatch = true;
  expect_handshake_ok(probe(*wrong_host_, mismatch));
  EXPECT_THAT(capture.messages(Level::Warn), Contains(StartsWith("TLS hostname verification is disabled")));
}

TEST_F(HttpTls, MutualTls) {
  // The mTLS service rejects a client that trusts its CA but offers no certificate.
  expect_handshake_failed(probe(*mtls_, trusting(*mtls_)));
  auto capture = logging::testing::capture();
  auto config = trusting(*mtls_);
  std::string cert = test_support::LocalSeaProcess::read_file(mtls_->client_cert());
  config.tls.client_cert_pem = bytes_of(cert);
  config.tls.client_key_pem = bytes_of(test_support::LocalSeaProcess::read_file(mtls_->client_key()));
  expect_handshake_ok(probe(*mtls_, config));
  // The debug line reports the size of the certificate bytes, e.g. a 1200-byte cert file gives
  // "(1200 cert bytes)".
  EXPECT_THAT(capture.messages(Level::Debug),
              Contains(fmt::format("Configured mTLS client identity ({} cert bytes)", cert.size())));
}

TEST_F(HttpTls, PemMaterialCheckedAtConstruction) {
  const std::string ca = test_support::LocalSeaProcess::read_file(plain_->ca_pem());
  const std::string cert = test_support::LocalSeaProcess::read_file(plain_->client_cert());
  const std::string key = test_support::LocalSeaProcess::read_file(plain_->client_key());
  std::string key_without_newline = key;
  while (!key_without_newline.empty() && key_without_newline.back() == '\n') key_without_newline.pop_back();
  // PEM markers around a body the parser must reject, per the "broken certificate" case.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  const auto dir = std::filesystem::temp_directory_path() / ("http-tls-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // key_file holds only a private key, and missing_file is never created.
  const std::string key_file = (dir / "key-only.pem").string();
  std::ofstream(key_file) << key;
  const std::string missing_file = (dir / "missing.pem").string();

  struct Case {
    std::string name;
    client::http::TlsConfig tls;
    std::optional<std::string> error;  // prefix of the message; nullopt: builds
  };
  // TlsConfig is filled by position: a certificate path, CA bytes, client certificate bytes,
  // client key bytes, then three fields left empty.
  const std::vector<Case> cases = {
      {"identity", {{}, bytes_of(ca), bytes_of(cert), bytes_of(key), {}, {}, {}}, std::nullopt},
      {"key without trailing newline", {{}, {}, bytes_of(cert), bytes_of(key_without_newline), {}, {}, {}}, std::nullopt},
      {"key without certificate",
       {{}, bytes_of(ca), {}, bytes_of(key), {}, {}, {}},
       "TlsConfig.client_key_pem is set without client_cert_pem; mTLS requires both the client certificate and its "
       "private key"},
      {"certificate without key",
       {{}, {}, bytes_of(cert), {}, {}, {}, {}},
       "TlsConfig.client_cert_pem is set without client_key_pem; mTLS requires both the client certificate and its "
       "private key"},
      {"unreadable file first", {missing_file, {}, {}, bytes_of(key), {}, {}, {}},
       "Failed to read TLS certificate '" + missing_file + "': No such file or directory"},
      {"file with only a key", {key_file, {}, {}, {}, {}, {}, {}},
       "Invalid PEM certificate '" + key_file + "': no certificates found in file"},
      {"bytes with only a key", {{}, bytes_of(key), {}, {}, {}, {}, {}},
       "Invalid PEM bytes in TlsConfig.custom_ca_cert: no certificates found"},
      {"broken certificate", {{}, bytes_of(broken), {}, {}, {}, {}, {}},
       "Invalid PEM bytes in TlsConfig.custom_ca_cert: "},
      {"key of another certificate", {{}, {}, bytes_of(ca), bytes_of(key), {}, {}, {}},
       "Invalid mTLS client certificate/key in TlsConfig.client_cert_pem/client_key_pem: "},
      {"no key in the key bytes", {{}, {}, bytes_of(cert), bytes_of(cert), {}, {}, {}},
       "Invalid mTLS client certificate/key in TlsConfig.client_cert_pem/client_key_pem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientConfig config;
    config.tls = c.tls;
    // Only construction is tested: no request is sent, and default retry settings are enough.
    auto client = SelvandrixHttpClient::new_(config, client::retry::build_retry_configs({}, {}));
    if (!c.error) {
      EXPECT_TRUE(client) << client.error().to_string();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, ErrorCode::InvalidArgument);
    EXPECT_FALSE(client.error().retryable);
    // Only a prefix is compared, because the parser's detail after it may vary.
    EXPECT_THAT(client.error().message_text, StartsWith(*c.error));
    // Error messages must never contain the text of private-key material.
    EXPECT_THAT(client.error().message_text, ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
