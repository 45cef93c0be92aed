#pragma once
// Message digests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace util::digest {

// The SHA-256 of `bytes`. Throws std::bad_alloc when OpenSSL is refused memory.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The same in lower-case hexadecimal (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace util::digest
