#pragma once
// Encryption of token-cache files: PBKDF2-HMAC-SHA-256 (65,536 iterations) of
// a pass phrase and a fresh salt gives an AES-256-CBC key; a file is the
// Base64 text of salt, IV and ciphertext.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace auth::oauth::cache_crypto {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr int kIterations = 65'536;

using Key = std::array<std::uint8_t, kKeySize>;

// Nothing when OpenSSL could not derive it (no memory for the work, mostly).
std::optional<Key> derive_key(std::string_view passphrase, std::span<const std::uint8_t, kSaltSize> salt);

// The Base64 file text for `plaintext`, under a fresh salt and IV. Refused
// memory is ResourceExhausted.
Result<std::string> encrypt(std::string_view plaintext, std::string_view passphrase);

// The same under a given salt and IV, so that a test can build the exact file
// it needs; every file the kernel writes goes through `encrypt`.
Result<std::string> encrypt_with(std::string_view plaintext, std::string_view passphrase,
                                 std::span<const std::uint8_t, kSaltSize> salt,
                                 std::span<const std::uint8_t, kIvSize> iv);

// The plaintext of a file's text (white space anywhere is ignored); nothing
// when the text is not Base64 of at least salt, IV and one block, or the
// padding is wrong after decryption (a wrong pass phrase, mostly). Throws
// std::bad_alloc when OpenSSL is refused memory: that says nothing of the file.
std::optional<std::string> decrypt(std::string_view file_text, std::string_view passphrase);

// The pass phrase used when the caller gives none: a fixed label, the byte
// 0x1F and the login name (USER, else USERNAME, else LOGNAME, else empty).
std::string derived_passphrase();

// Cryptographically secure random bytes.
Status random_bytes(std::span<std::uint8_t> out);

}  // namespace auth::oauth::cache_crypto
