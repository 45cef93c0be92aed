#pragma once
// Percent-encoding for URL parts and strict Base64 / base64url.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util::encoding {

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// Encodes one URL path segment. "." and ".." (and the empty segment) are refused:
// they would change which resource the path names.
Result<std::string> encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded component: a space as "+", everything else
// like percent_encode.
std::string form_encode(std::string_view text);

// A form body: each name and value form-encoded, pairs joined by '&' in order.
std::string form_body(std::span<const std::pair<std::string_view, std::string_view>> fields);

// Standard alphabet with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, canonical padding required, no white space, zero trailing bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet, no padding, zero trailing bits.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace util::encoding
