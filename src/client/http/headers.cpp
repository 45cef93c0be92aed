/*
 * Validates header names and values byte by byte before sending. custom_header_problem runs the
 * name check and then the value check, and prefixes the reason with the quoted header name.
 */
#include "client/http/headers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace client::http {

namespace {

// Accepts letters, digits and the listed specials, so space, colon and any byte from 0x80 up fail.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// An empty name fails as well.
std::optional<std::string> header_name_problem(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
    return "invalid HTTP header name";
  return std::nullopt;
}

std::optional<std::string> header_value_problem(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 values are accepted; "a\r\nb" fails at the carriage
    // return.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return "failed to parse header value";
  }
  return std::nullopt;
}

std::optional<std::string> custom_header_problem(std::string_view name, std::string_view value) {
  if (auto problem = header_name_problem(name))
    return fmt::format("invalid custom HTTP header name {}: {}", util::text::debug_quote(name), *problem);
  if (auto problem = header_value_problem(value))
    return fmt::format("invalid custom HTTP header value for {}: {}", util::text::debug_quote(name), *problem);
  return std::nullopt;
}

// Stricter than header_value_problem because it also rejects bytes from 0x80 up. An empty string
// yields true.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace client::http
