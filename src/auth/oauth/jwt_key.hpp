#pragma once
// The private key that signs client assertions: read once from a PEM file
// (PKCS#8 for RSA and EC keys, PKCS#1 for RSA; an encrypted PKCS#8 key with
// its pass phrase) and used for one of the JWS algorithms below.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace auth::oauth::jwt_key {

enum class JwtAlgorithm : std::uint8_t { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 };

std::string_view algorithm_name(JwtAlgorithm algorithm);

// The key in PEM labelled "PRIVATE KEY" from an encrypted PKCS#8 PEM
// ("ENCRYPTED PRIVATE KEY", PBES2 with PBKDF2 or scrypt and AES). The caller
// clears the result when done with it.
Result<std::string> decrypt_pkcs8_pem(std::string_view pem, std::string_view passphrase);

// Immutable; shared between a provider and its refreshes.
class JwtSigningKey {
  struct Private {};

 public:
  // Algorithm absent: RS256. The name is checked before the file is read.
  // Every copy of the key text is cleared before it is released.
  static Result<std::shared_ptr<const JwtSigningKey>> load(const std::string& path,
                                                           const std::optional<std::string>& passphrase,
                                                           const std::optional<std::string>& algorithm);
  // The key from PEM text, checked against the algorithm's family (and curve).
  static Result<std::shared_ptr<const JwtSigningKey>> from_pem(std::string_view pem, JwtAlgorithm algorithm);

  JwtSigningKey(Private, void* key, JwtAlgorithm algorithm);
  ~JwtSigningKey();
  JwtSigningKey(const JwtSigningKey&) = delete;
  JwtSigningKey& operator=(const JwtSigningKey&) = delete;

  JwtAlgorithm algorithm() const { return algorithm_; }

  // The compact JWS of `payload_json` with the header {"typ":"JWT","alg":...,"kid":...}.
  Result<std::string> sign(std::string_view kid, std::string_view payload_json) const;

 private:
  void* key_;  // EVP_PKEY
  JwtAlgorithm algorithm_;
};

}  // namespace auth::oauth::jwt_key
