#pragma once
// Message digests.
#include <string>
#include <string_view>

namespace util::digest {

// The SHA-256 of `bytes` in lower-case hexadecimal (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace util::digest
