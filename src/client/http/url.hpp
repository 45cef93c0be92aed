#pragma once
// The parts of URLs the HTTP layer looks at.
#include <expected>
#include <string>
#include <string_view>

namespace client::http {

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
