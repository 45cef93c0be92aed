/*
 * Implements the token-cache encryption declared in the header on top of OpenSSL. `encrypt` draws
 * a fresh salt and IV and hands them to `encrypt_with`, which derives the key with `derive_key`,
 * runs AES-256-CBC and Base64-encodes salt, IV and ciphertext together. `decrypt` reverses this,
 * taking salt and IV from the front of the decoded bytes. Derived keys live in `WipedKey` scopes,
 * so they are wiped on every return path. Memory refusals are told apart from other OpenSSL
 * failures by `MemoryWatch`: `encrypt` reports them as errors and `decrypt` throws them.
 */
#include "auth/oauth/cache_crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "runtime/fault.hpp"
#include "util/encoding.hpp"
#include "util/openssl_error.hpp"
#include "util/text.hpp"

namespace auth::oauth::cache_crypto {

namespace {

using kernel_error::Error;

// Same text in every build: files written by one build are read by the next.
constexpr std::string_view kPassphraseLabel = "selvandrix-sql-kernel-token-cache-v1";
// Any edit that changes the label's length fails the build here, which guards the text that
// existing files depend on.
static_assert(kPassphraseLabel.size() == 36);
constexpr std::size_t kBlockSize = 16;

// `ctx` is null when OpenSSL could not allocate it, and every user checks for that before calling
// into the cipher.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // clears the key schedule
};

// Wipes the key when the scope ends, however it ends.
struct WipedKey {
  Key key;
  ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Takes the first of USER, USERNAME and LOGNAME that is set and valid UTF-8, so an invalid value
// falls through to the next name rather than being cut. With none of them usable the result is
// empty.
std::string login_name() {
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    const char* value = std::getenv(name);
    if (value && util::text::is_valid_utf8(value)) return value;
  }
  return {};
}

}  // namespace

std::optional<Key> derive_key(std::string_view passphrase, std::span<const std::uint8_t, kSaltSize> salt) {
  WipedKey derived;
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), static_cast<int>(derived.key.size()),
                        derived.key.data()) != 1)
    return std::nullopt;
  // The key is copied out into the optional, and `derived` then wipes its own copy when the scope
  // ends.
  return derived.key;
}

Status random_bytes(std::span<std::uint8_t> out) {
  util::openssl::MemoryWatch watch;
  // `watch` tells a refused allocation inside RAND_bytes apart from a failure of the generator
  // itself.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    if (watch.refused()) return Err(util::runtime::out_of_memory("drawing random bytes"));
    return Err(Error::internal().message("the secure random generator failed"));
  }
  return {};
}

Result<std::string> encrypt(std::string_view plaintext, std::string_view passphrase) {
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kIvSize> iv{};
  KERNEL_RETURN_NOT_OK(random_bytes(salt));
  KERNEL_RETURN_NOT_OK(random_bytes(iv));
  return encrypt_with(plaintext, passphrase, salt, iv);
}

Result<std::string> encrypt_with(std::string_view plaintext, std::string_view passphrase,
                                 std::span<const std::uint8_t, kSaltSize> salt,
                                 std::span<const std::uint8_t, kIvSize> iv) {
  // CBC with PKCS#7 padding adds 1 to 16 bytes, so one extra block always fits. For example, 20
  // bytes of plaintext become 32 bytes of ciphertext, and the buffer is 16+16+20+16 = 68 bytes.
  std::vector<std::uint8_t> bytes(kSaltSize + kIvSize + plaintext.size() + kBlockSize);
  std::copy(salt.begin(), salt.end(), bytes.begin());
  std::copy(iv.begin(), iv.end(), bytes.begin() + kSaltSize);
  util::openssl::MemoryWatch watch;
  auto derived = derive_key(passphrase, salt);
  // A key that was not derived encrypts nothing.
  if (!derived && watch.refused())
    return Err(util::runtime::out_of_memory("deriving the token cache key"));
  if (!derived) return Err(Error::internal().message("token cache key derivation failed"));
  // Copies the key into a wiping holder, and the next line wipes the optional's copy, so no
  // unwiped key outlives this function.
  WipedKey key{*derived};
  OPENSSL_cleanse(derived->data(), derived->size());
  CipherContext cipher;
  int written = 0;
  int final_written = 0;
  std::uint8_t* out = bytes.data() + kSaltSize + kIvSize;
  if (!cipher.ctx) return Err(util::runtime::out_of_memory("encrypting the token cache"));
  util::openssl::MemoryWatch encrypting;
  if (EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, key.key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(cipher.ctx, out, &written, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.ctx, out + written, &final_written) != 1) {
    if (encrypting.refused()) return Err(util::runtime::out_of_memory("encrypting the token cache"));
    return Err(Error::internal().message("token cache encryption failed"));
  }
  // Trims the spare block. In the 20-byte example, 32 bytes of ciphertext give 64 bytes, which
  // Base64 turns into 88 characters.
  bytes.resize(kSaltSize + kIvSize + static_cast<std::size_t>(written + final_written));
  return util::encoding::base64_encode(bytes);
}

std::optional<std::string> decrypt(std::string_view file_text, std::string_view passphrase) {
  std::string compact;
  for (char c : file_text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') compact += c;
  auto bytes = util::encoding::base64_decode(compact);
  // The smallest valid file is 48 bytes: 16 of salt, 16 of IV and a single padded block, which is
  // what an empty plaintext produces.
  if (!bytes || bytes->size() < kSaltSize + kIvSize + kBlockSize) return std::nullopt;
  std::size_t cipher_size = bytes->size() - kSaltSize - kIvSize;
  // CBC ciphertext is whole 16-byte blocks, so any other length cannot be one of these files.
  if (cipher_size % kBlockSize != 0) return std::nullopt;

  util::openssl::MemoryWatch deriving;
  auto derived = derive_key(passphrase, std::span<const std::uint8_t, kSaltSize>(bytes->data(), kSaltSize));
  if (!derived && deriving.refused()) throw std::bad_alloc();
  if (!derived) return std::nullopt;
  WipedKey key{*derived};
  OPENSSL_cleanse(derived->data(), derived->size());
  CipherContext cipher;
  if (!cipher.ctx) throw std::bad_alloc();
  std::string plain(cipher_size, '\0');
  util::openssl::MemoryWatch decrypting;
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  int written = 0;
  int final_written = 0;
  // OpenSSL checks the PKCS#7 padding in the final step.
  if (EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, key.key.data(), bytes->data() + kSaltSize) != 1 ||
      EVP_DecryptUpdate(cipher.ctx, out, &written, bytes->data() + kSaltSize + kIvSize,
                        static_cast<int>(cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(cipher.ctx, out + written, &final_written) != 1) {
    // Wipes whatever partial plaintext the failed decryption left behind before the buffer is
    // freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (decrypting.refused()) throw std::bad_alloc();
    return std::nullopt;
  }
  // Cuts the buffer to the real plaintext length, dropping the bytes the padding took.
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

std::string derived_passphrase() {
  std::string passphrase(kPassphraseLabel);
  passphrase += '\x1f';
  passphrase += login_name();
  return passphrase;
}

}  // namespace auth::oauth::cache_crypto
