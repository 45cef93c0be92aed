// Memory refused during a login is ResourceExhausted naming its step: never
// a credential, key or URL the user should fix, and never a step that goes on
// with a part it did not get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "auth/oauth/jwt_key.hpp"
#include "auth/oauth/jwt_m2m.hpp"
#include "auth/oauth/m2m.hpp"
#include "auth/oauth/oidc.hpp"
#include "auth/oauth/u2m.hpp"
#include "auth/service_fixture.hpp"
#include "client/http/url.hpp"
#include "support/fault_points.hpp"
#include "support/loopback_port.hpp"
#include "support/refused_library_memory.hpp"
#include "support/test_runtime.hpp"

using namespace std::chrono_literals;
using testing::StartsWith;
using test_support::refuse_each_library_allocation;
namespace jwt_key = auth::oauth::jwt_key;
namespace u2m = auth::oauth::u2m;

namespace {

// "ok", or the error's kind and message.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().to_string();
}

std::string refused(std::string_view doing) {
  return "ResourceExhausted: out of memory while " + std::string(doing);
}

// Each part of a URL comes whole, or the parse fails for memory: an empty
// scheme or host never stands for a part the parser could not give.
TEST(LoginRefusedMemory, UrlsParseWholeOrAreResourceExhausted) {
  const char* urls[] = {"https://Idp.Example.com/oauth2/v1/token?tenant=a#f", "http://127.0.0.1:8030/",
                        "spiffe://trust.example/ns/prod", "file:///no/host"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto whole = client::http::parse_url(url, "the token endpoint URL");
    ASSERT_TRUE(whole) << whole.error().to_string();
    int runs = refuse_each_library_allocation(
        [&] { return client::http::parse_url(url, "the token endpoint URL"); },
        [&](int n, const Result<client::http::UrlParts>& parsed) {
          if (!parsed) {
            EXPECT_EQ(parsed.error().to_string(), refused("parsing the token endpoint URL")) << "allocation " << n;
            return;
          }
          EXPECT_EQ(parsed->scheme, whole->scheme) << "allocation " << n;
          EXPECT_EQ(parsed->host, whole->host) << "allocation " << n;
          EXPECT_EQ(parsed->path, whole->path) << "allocation " << n;
          EXPECT_EQ(parsed->text, whole->text) << "allocation " << n;
        });
    EXPECT_GT(runs, 0);
  }
}

// Keys as a user keeps them: PKCS#8 (RSA, EC), PKCS#1 (RSA), and PKCS#8
// encrypted with a pass phrase.
struct KeyCase {
  const char* name;
  std::string pem;
  jwt_key::JwtAlgorithm algorithm;
  std::optional<std::string> passphrase;
  int sign_stride;  // an ECDSA signature refused memory takes a long while: every 13th
};

std::string pem_of(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio), 1);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::vector<KeyCase> key_cases() {
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  auto pkcs8 = [](EVP_PKEY* key) {
    return pem_of(
        [&](BIO* bio) { return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  };
  // PBES2 with AES and one PBKDF2 round: each run of the sweep stays cheap.
  auto encrypted = [](EVP_PKEY* key, const char* passphrase) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    X509_SIG* sig = PKCS8_encrypt(-1, EVP_aes_256_cbc(), passphrase, static_cast<int>(std::strlen(passphrase)),
                                  nullptr, 0, 1, p8);
    std::string pem = pem_of([&](BIO* bio) { return PEM_write_bio_PKCS8(bio, sig); });
    X509_SIG_free(sig);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return pem;
  };
  std::vector<KeyCase> cases{
      {"RSA PKCS#8", pkcs8(rsa), jwt_key::JwtAlgorithm::RS256, std::nullopt, 1},
      {"RSA PKCS#1", pem_of([&](BIO* bio) {
         return PEM_write_bio_PrivateKey_traditional(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
       }),
       jwt_key::JwtAlgorithm::PS256, std::nullopt, 1},
      {"EC PKCS#8", pkcs8(ec), jwt_key::JwtAlgorithm::ES256, std::nullopt, 13},
      {"encrypted PKCS#8", encrypted(rsa, "pass phrase"), jwt_key::JwtAlgorithm::RS256, "pass phrase", 1},
  };
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ec);
  return cases;
}

// A sound key read or used while OpenSSL is refused memory: the key is
// never called the wrong kind, undecodable or unable to sign.
TEST(LoginRefusedMemory, SoundKeysAreReadAndSignWholeOrAreResourceExhausted) {
  const auto path = std::filesystem::temp_directory_path() / ("login_refused_memory_" + std::to_string(::getpid()));
  for (const KeyCase& c : key_cases()) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << c.pem;
    auto load = [&] {
      return jwt_key::JwtSigningKey::load(path.string(), c.passphrase,
                                          std::string(jwt_key::algorithm_name(c.algorithm)));
    };
    auto key = load();
    ASSERT_TRUE(key) << key.error().to_string();
    const std::string read_refused =
        refused(c.passphrase ? "decrypting the private key" : "decoding the private key");
    // Reading a key takes thousands of allocations: every 13th is refused.
    int load_runs = refuse_each_library_allocation(load, [&](int n, const auto& loaded) {
      if (loaded) return;
      // A pass phrase's key is decoded after its decryption.
      if (c.passphrase && loaded.error().to_string() == refused("decoding the private key")) return;
      EXPECT_EQ(loaded.error().to_string(), read_refused) << "allocation " << n;
    }, 13);
    EXPECT_GT(load_runs, 0);

    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    auto sign = [&] {
      return auth::oauth::jwt_m2m::build_client_assertion(**key, "kid", "client", "https://h/t", now);
    };
    ASSERT_TRUE(sign());
    int runs = refuse_each_library_allocation(sign, [&](int n, const auto& signed_jwt) {
      if (signed_jwt) return;
      EXPECT_EQ(signed_jwt.error().to_string(), refused("signing the JWT")) << "allocation " << n;
    }, c.sign_stride);
    EXPECT_GT(runs, 0);
  }
  std::filesystem::remove(path);
}

// A digest OpenSSL could not make is no digest: a PKCE challenge of zeros
// would fail the login as an invalid grant.
TEST(LoginRefusedMemory, PkceChallengeIsRightOrRefused) {
  const std::string right = u2m::s256_challenge("verifier");
  int runs = refuse_each_library_allocation(
      [] {
        try {
          return u2m::s256_challenge("verifier");
        } catch (const std::bad_alloc&) {
          return std::string("bad_alloc");
        }
      },
      [&](int n, const std::string& challenge) {
        EXPECT_THAT(challenge, testing::AnyOf(right, "bad_alloc")) << "allocation " << n;
      });
  EXPECT_GT(runs, 0);
}

class LoginDoorsRefusedMemory : public auth_test::ServiceTest {
 protected:
  std::string token_url() const { return sea_->base_url() + "/oidc/v1/token"; }
  std::string authorize_url() const { return sea_->base_url() + "/oidc/v1/authorize"; }

  u2m::LoginSettings login_settings() const {
    return u2m::LoginSettings{
        .host = sea_->base_url(),
        .client_id = "selvandrix-sql-connector",
        .token_endpoint = token_url(),
        .auth_endpoint = authorize_url(),
        .scopes = {"sql", "offline_access"},
        .callback_ports = {static_cast<std::uint16_t>(test_support::unused_loopback_port())},
        .callback_timeout = 1s,
        .open_browser = false,
    };
  }

  // The doors of a login that reach the token endpoint, each giving its
  // outcome; `u2m_refused` is the refused refresh tokens of the u2m ones.
  std::vector<std::pair<const char*, std::function<std::string()>>> doors(u2m::RefusedRefreshTokens& u2m_refused) {
    using auth::oauth::m2m::ClientCredentials;
    auto renewal = [this, &u2m_refused](bool interactive) {
      return [this, &u2m_refused, interactive] {
        u2m::SharedLogin shared;
        auto settings = login_settings();
        return outcome(test_support::shared_test_runtime()
                           .spawn([&] {
                             return u2m::authorize_or_refresh(settings, *client_, "held-refresh", interactive,
                                                              u2m_refused, shared);
                           })
                           .get()
                           .value());
      };
    };
    return {
        {"client secret", [this] {
           ClientCredentials credentials{.client_id = "door-client", .client_secret = "door-secret",
                                         .token_endpoint = token_url(), .auth_endpoint = authorize_url(),
                                         .scopes = {"all-apis"}, .resource = std::nullopt};
           return outcome(auth::oauth::m2m::request_client_credentials_token(credentials, *client_));
         }},
        {"client secret for a resource", [this] {
           ClientCredentials credentials{.client_id = "door-client", .client_secret = "door-secret",
                                         .token_endpoint = token_url(), .auth_endpoint = token_url(), .scopes = {},
                                         .resource = "res"};
           return outcome(auth::oauth::m2m::request_client_credentials_token(credentials, *client_));
         }},
        {"client assertion",
         [this] {
           return outcome(auth::oauth::jwt_m2m::request_assertion_token(*client_, token_url(), "door-assertion", {}));
         }},
        {"refresh token, renewal", renewal(false)},
        {"refresh token, login", renewal(true)},
    };
  }
};

// No transfer for the token request: the login fails for memory, sends
// nothing, remembers no refresh token as refused and starts no browser login.
TEST_F(LoginDoorsRefusedMemory, RefusedTokenRequestIsResourceExhausted) {
  u2m::RefusedRefreshTokens u2m_refused;
  const std::string expected = refused("creating the transfer of POST " + sea_->base_url());
  for (auto& [name, door] : doors(u2m_refused)) {
    SCOPED_TRACE(name);
    {
      test_support::ArmedFault no_handle(util::runtime::fault_points::Point::CurlHandle);
      EXPECT_EQ(door(), expected);
    }
    EXPECT_TRUE(requests_to("/oidc/v1/token").empty());
    EXPECT_TRUE(requests_to("/oidc/v1/authorize").empty());
  }
  EXPECT_EQ(u2m_refused.refusal("held-refresh"), std::nullopt);
}

// Memory refused while an endpoint's URL is read: ResourceExhausted, never an
// invalid endpoint, and the request is not sent with a part missing.
TEST_F(LoginDoorsRefusedMemory, RefusedUrlParseIsResourceExhausted) {
  using auth::oauth::m2m::ClientCredentials;
  // The allocations one parse of `url` takes.
  auto parse_cost = [](const std::string& url) {
    return refuse_each_library_allocation([&] { return client::http::parse_url(url, "a URL"); },
                                          [](int, const auto&) {});
  };
  const std::string discovery_url = sea_->base_url() + "/oidc/.well-known/oauth-authorization-server";
  struct Door {
    const char* name;
    int parse_allocations;  // before the first transfer
    std::function<std::string()> call;
  };
  const Door doors[] = {
      {"client secret", parse_cost(authorize_url()) + parse_cost(token_url()),
       [this] {
         ClientCredentials credentials{.client_id = "door-client", .client_secret = "door-secret",
                                       .token_endpoint = token_url(), .auth_endpoint = authorize_url(), .scopes = {},
                                       .resource = std::nullopt};
         return outcome(auth::oauth::m2m::request_client_credentials_token(credentials, *client_));
       }},
      {"client assertion", parse_cost(token_url()),
       [this] {
         return outcome(auth::oauth::jwt_m2m::request_assertion_token(*client_, token_url(), "door-assertion", {}));
       }},
      {"discovery", parse_cost(discovery_url),
       [this] { return outcome(auth::oauth::oidc::OidcEndpoints::discover(sea_->base_url(), *client_, {})); }},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.name);
    ASSERT_GT(door.parse_allocations, 0);
    for (int n = 0; n < door.parse_allocations; ++n) {
      test_support::RefusedLibraryMemory refusing(n);
      EXPECT_THAT(door.call(), StartsWith(refused("parsing the "))) << "allocation " << n;
    }
    EXPECT_TRUE(requests_to("/oidc/v1/token").empty());
    EXPECT_TRUE(requests_to("/oidc/.well-known/oauth-authorization-server").empty());
  }
}

}  // namespace
