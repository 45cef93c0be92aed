#pragma once
// URL texts as they may appear in logs and messages.
#include <expected>
#include <string>
#include <string_view>

namespace client::http {

// The URL with any user info ("user:password@") replaced by "[REDACTED]@".
std::string redact_userinfo(std::string_view url);

// The URL without user info and, when `drop_query`, without its query and
// fragment (presigned links carry their signature there).
std::string loggable_url(std::string_view url, bool drop_query);

// The scheme in lower case ("http"), or empty when the URL names none.
std::string url_scheme(std::string_view url);

}  // namespace client::http

namespace client::http {

// The parts of an absolute URL ("scheme://host/path") the kernel looks at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written; empty when the URL has none
  std::string path;    // "/" at least, not decoded
  std::string text;    // the whole URL as the parser writes it back
};

// Parses an absolute URL of any scheme; a failure gives the parser's description.
std::expected<UrlParts, std::string> parse_url(std::string_view url);

}  // namespace client::http
