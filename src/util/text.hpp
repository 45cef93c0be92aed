#pragma once
// Text helpers shared across the kernel: UTF-8, Unicode white space, debug forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace util::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8, advancing pos. Returns nullopt on malformed input.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property (the 25 code points).
bool is_unicode_whitespace(char32_t cp);

// Trims Unicode white space (input should be UTF-8; malformed bytes are not white space).
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

// The text without its trailing '/' characters (URLs are joined after it).
std::string_view trim_trailing_slashes(std::string_view text);

// ASCII-only helpers.
std::string to_ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Debug form of a text: in double quotes; '"' and '\\' escaped; \t \r \n \0 and other
// control characters as \t \r \n \0 and \u{..}; other characters unchanged.
std::string debug_quote(std::string_view text);

// Debug form of a list of texts: ["a", "b"], each as debug_quote writes it.
std::string debug_list(const std::vector<std::string>& texts);

// Debug form of a duration in the finest exact unit: "600s", "250ms", "3µs", "7ns".
std::string debug_duration(std::chrono::nanoseconds duration);

// Debug form of an optional value: "Some(" + show(value) + ")" or "None".
template <typename T, typename Show>
std::string debug_optional(const std::optional<T>& value, Show show) {
  return value ? "Some(" + std::string(show(*value)) + ")" : std::string("None");
}
// The same with the value as fmt writes it: "Some(3)".
template <typename T>
std::string debug_optional(const std::optional<T>& value) {
  return debug_optional(value, [](const T& v) { return fmt::format("{}", v); });
}

}  // namespace util::text
