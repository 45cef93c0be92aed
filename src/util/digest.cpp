#include "util/digest.hpp"

#include <new>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace util::digest {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  // OpenSSL fails this only when it is refused memory: no digest of zeros
  // stands in for the real one.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t byte : sha256(bytes)) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace util::digest
