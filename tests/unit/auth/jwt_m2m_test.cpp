#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "auth/oauth/jwt_key.hpp"
#include "auth/oauth/jwt_m2m.hpp"
#include "auth/service_fixture.hpp"
#include "util/encoding.hpp"
#include "util/json/parser.hpp"

using auth::oauth::jwt_key::JwtAlgorithm;
using auth::oauth::jwt_key::JwtSigningKey;
using kernel_error::ErrorCode;
using testing::HasSubstr;
using testing::StartsWith;
namespace jwt_key = auth::oauth::jwt_key;
namespace jwt_m2m = auth::oauth::jwt_m2m;

namespace {

struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key rsa_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})); }
Key ec_key(const char* curve) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

// The key as PKCS#8 PEM: plain, PBES2 with AES (cipher given), or an old
// PKCS#12 scheme (pbe_nid given).
std::string pkcs8_pem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr, int pbe_nid = -1,
                      const char* passphrase = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  int ok = pbe_nid >= 0 ? PEM_write_bio_PKCS8PrivateKey_nid(bio, key, pbe_nid, passphrase,
                                                            static_cast<int>(std::strlen(passphrase)), nullptr, nullptr)
                        : PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, passphrase,
                                                        passphrase ? static_cast<int>(std::strlen(passphrase)) : 0,
                                                        nullptr, nullptr);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string decoded_part(const std::string& jwt, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = jwt.find('.', start) + 1;
  auto bytes = util::encoding::base64url_decode(std::string_view(jwt).substr(start, jwt.find('.', start) - start));
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

TEST(JwtKey, DecryptsModernEncryptedKeysAndRefusesTheRest) {
  auto key = rsa_key();
  const std::string encrypted = pkcs8_pem(key.get(), EVP_aes_256_cbc(), -1, "pass phrase");
  auto decrypted = jwt_key::decrypt_pkcs8_pem(encrypted, "pass phrase");
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error().to_string();
  EXPECT_EQ(*decrypted, pkcs8_pem(key.get()));

  struct Case {
    std::string pem;
    const char* passphrase;
    const char* error;
  };
  const std::string wrong_scheme =
      "Cannot decrypt private JWT key (wrong passphrase, or an unsupported encryption scheme — only modern PBES2 "
      "with PBKDF2/scrypt + AES is supported): ";
  const Case cases[] = {
      {"no pem at all", "p", "Cannot decrypt private JWT key "},
      {pkcs8_pem(key.get()), "p",
       "Cannot decrypt private JWT key: a passphrase was supplied but the key PEM is labelled 'PRIVATE KEY', not "
       "'ENCRYPTED PRIVATE KEY'; only encrypted PKCS#8 keys use a passphrase"},
      {encrypted, "wrong", wrong_scheme.c_str()},
      {pkcs8_pem(key.get(), nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pass phrase"), "pass phrase",
       wrong_scheme.c_str()},
      {pkcs8_pem(key.get(), EVP_des_ede3_cbc(), -1, "pass phrase"), "pass phrase", wrong_scheme.c_str()},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", "p",
       "Cannot decrypt private JWT key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = jwt_key::decrypt_pkcs8_pem(c.pem, c.passphrase);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::InvalidArgument);
    EXPECT_THAT(result.error().message_text, StartsWith(c.error));
  }
}

TEST(JwtKey, AssertionsCarryTheFixedHeaderAndClaimsWithANewJti) {
  struct Case {
    Key key;
    JwtAlgorithm algorithm;
    std::size_t signature_bytes;  // 0: any (RSA)
  };
  Case cases[] = {{rsa_key(), JwtAlgorithm::PS384, 0},
                  {ec_key("P-256"), JwtAlgorithm::ES256, 64},
                  {ec_key("P-384"), JwtAlgorithm::ES384, 96}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(jwt_key::algorithm_name(c.algorithm)));
    auto key = JwtSigningKey::from_pem(pkcs8_pem(c.key.get()), c.algorithm);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    auto first = jwt_m2m::build_client_assertion(**key, "kid-1", "client \"1\"", "https://h/token", now);
    auto second = jwt_m2m::build_client_assertion(**key, "kid-1", "client \"1\"", "https://h/token", now);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(decoded_part(*first, 0),
              std::string(R"({"typ":"JWT","alg":")") + std::string(jwt_key::algorithm_name(c.algorithm)) +
                  R"(","kid":"kid-1"})");
    std::string claims = decoded_part(*first, 1);
    std::string jti = claims.substr(claims.find(R"("jti":")") + 7, 32);
    EXPECT_EQ(claims, R"({"iss":"client \"1\"","sub":"client \"1\"","aud":"https://h/token","jti":")" + jti +
                          R"(","iat":1800000000,"exp":1800000300})");
    EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(decoded_part(*second, 1), claims);  // the same second, another jti
    if (c.signature_bytes) { EXPECT_EQ(decoded_part(*first, 2).size(), c.signature_bytes); }
  }
}

TEST(JwtKey, KeysOfTheWrongFamilyOrCurveAreRefused) {
  auto ec = ec_key("P-256");
  auto refused = JwtSigningKey::from_pem(pkcs8_pem(ec.get()), JwtAlgorithm::ES384);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message_text,
              StartsWith("Failed to parse private key: expected an EC key (for an ES* algorithm); check that the key "
                         "type matches the configured algorithm: "));
  // A key in SEC1 form ("EC PRIVATE KEY") is not one of the accepted forms.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string sec1(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  auto sec1_refused = JwtSigningKey::from_pem(sec1, JwtAlgorithm::ES256);
  ASSERT_FALSE(sec1_refused.has_value());
  EXPECT_THAT(sec1_refused.error().message_text, HasSubstr("unsupported PEM label 'EC PRIVATE KEY'"));
}

// Whatever form of a key is given where its file's path belongs, the error
// says what is wrong and quotes no piece of it; a path is still named.
TEST(JwtKey, KeyTextGivenAsThePathIsRefusedWithoutEcho) {
  auto key = ec_key("P-256");  // the shortest key text there is
  const std::string pem = pkcs8_pem(key.get());
  std::string body_lines = pem.substr(pem.find('\n') + 1);
  body_lines.erase(body_lines.find("-----END"));
  std::string joined_pem = pem, body = body_lines;
  std::erase(joined_pem, '\n');
  std::erase(body, '\n');
  auto der = util::encoding::base64_decode(body);
  ASSERT_TRUE(der.has_value());
  const std::string der_text(der->begin(), der->end());
  const std::string key_text = "Failed to parse private key: jwt_key_file holds key text, not a path";
  const std::string control = "Failed to parse private key: jwt_key_file holds a line break or another control";
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"PEM", pem, key_text},
      {"PEM without line breaks", joined_pem, key_text},
      {"Base64 body joined", body, key_text},
      {"Base64 body with its line breaks", body_lines, control},
      {"DER bytes", der_text, control},
      {"DER bytes up to the first NUL", der_text.substr(0, der_text.find('\0')), control},
      {"longer than a path", "/tmp/" + std::string(5000, '-'),
       "Failed to parse private key: jwt_key_file is 5005 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = JwtSigningKey::load(c.path, std::nullopt, std::nullopt);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, ErrorCode::InvalidArgument);
    const std::string& message = loaded.error().message_text;
    EXPECT_THAT(message, StartsWith(c.error));
    EXPECT_THAT(message, HasSubstr("give the path of the key file"));
    for (std::size_t i = 0; i + 16 <= c.path.size(); ++i)
      ASSERT_EQ(message.find(c.path.substr(i, 16)), std::string::npos) << "quotes " << c.path.substr(i, 16);
  }
  auto missing = JwtSigningKey::load("/no/such/folder/key.pem", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message_text,
            "Failed to parse private key: No such file or directory (/no/such/folder/key.pem)");
}

class AssertionTokenRequest : public auth_test::ServiceTest {};

TEST_F(AssertionTokenRequest, ReadsTheStandardAnswer) {
  struct Case {
    const char* body;
    const char* token_type;  // null: refused with `error`
    std::int64_t lifetime;
    std::vector<std::string> scopes;
    const char* error;
  };
  const Case cases[] = {
      {R"({\"access_token\":\"t\",\"token_type\":\"BEARER\"})", "bearer", 3600, {"all-apis"}, nullptr},
      {R"({\"access_token\":\"t\",\"token_type\":\"Mac\",\"expires_in\":60,\"scope\":\"a b\"})", "mac", 60,
       {"a", "b"}, nullptr},
      {R"({\"access_token\":\"t\",\"token_type\":\"DPoP\",\"refresh_token\":\"r\"})", "DPoP", 3600, {"all-apis"},
       nullptr},
      {R"({\"access_token\":\"t\"})", nullptr, 0, {}, "Failed to retrieve custom M2M token: missing field `token_type`"},
      {R"({\"access_token\":\"t\",\"token_type\":\"bearer\",\"expires_in\":-1})", nullptr, 0, {},
       "Failed to retrieve custom M2M token: invalid value: integer `-1`"},
  };
  const std::string endpoint = sea_->base_url() + "/oidc/v1/token";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sea_->script_fault(std::string(R"({"path": "/oidc/v1/token", "status": 200, "body": ")") + c.body + "\"}");
    auto before = auth::oauth::token::utc_now();
    auto token = jwt_m2m::request_assertion_token(*client_, endpoint, "a.b.c", {"all-apis"});
    auto after = auth::oauth::token::utc_now();
    if (!c.token_type) {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().code, ErrorCode::Internal);
      EXPECT_THAT(token.error().message_text, StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    EXPECT_EQ(token->token_type, c.token_type);
    // The lifetime counts from the answer's arrival, between the two readings, however long the request took.
    EXPECT_GE(token->remaining_seconds(before), c.lifetime);
    EXPECT_LE(token->remaining_seconds(after), c.lifetime);
    EXPECT_EQ(token->scopes, c.scopes);
    EXPECT_EQ(token->refresh_token, std::nullopt);
  }
  auto unbuildable = jwt_m2m::request_assertion_token(*client_, "relative/token", "a.b.c", {});
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_EQ(unbuildable.error().code, ErrorCode::InvalidArgument);
  EXPECT_THAT(unbuildable.error().message_text, StartsWith("failed to build token request: "));
}

}  // namespace
