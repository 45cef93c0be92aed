#pragma once
// Checks of header names and values before anything is handed to the wire.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace client::http {

// What one request's URL and header lines may take together. libcurl refuses
// a request head over 1 MiB (as refused memory) and puts its own lines and a
// small body in the same buffer: this leaves them ample room.
inline constexpr std::size_t kMaxRequestHeadBytes = std::size_t{512} << 10;

// A name must be an RFC 7230 token; nullopt when it is, else the reason.
std::optional<std::string> header_name_problem(std::string_view name);

// A value may hold any byte but the controls (below 0x20 other than tab, and 0x7F).
std::optional<std::string> header_value_problem(std::string_view value);

// The message refusing a caller's custom header; nullopt when it may be sent.
std::optional<std::string> custom_header_problem(std::string_view name, std::string_view value);

// True when every byte is visible ASCII, space or tab (Retry-After, Location).
bool is_visible_ascii(std::string_view value);

}  // namespace client::http
