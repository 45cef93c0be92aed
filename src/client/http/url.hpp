#pragma once
// The parts of URLs the HTTP layer looks at.
#include <string>
#include <string_view>

#include "kernel_error/error.hpp"
#include "util/result.hpp"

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

// Parses an absolute URL of any scheme, every part above included. Memory
// refused to the parser is ResourceExhausted "out of memory while parsing
// {what}"; a URL that does not parse is InvalidArgument with the parser's
// description.
Result<UrlParts> parse_url(std::string_view url, std::string_view what);

// A parse_url failure as its caller reports it: refused memory as it is, a
// URL that does not parse as `kind` with "{prefix}: {description}".
kernel_error::Error url_error(kernel_error::Error error, kernel_error::Error kind, std::string_view prefix);

}  // namespace client::http
