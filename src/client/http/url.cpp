/*
 * Splits URL text into a lowercase scheme, the host, the path and libcurl's normalized text, using
 * libcurl's URL parser with unsupported schemes allowed. Parse failures become InvalidArgument
 * with libcurl's own message, or an out-of-memory error naming what was parsed. url_error then
 * wraps such errors under a caller's prefix but passes ResourceExhausted through unchanged.
 */
#include "client/http/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "runtime/fault.hpp"
#include "util/text.hpp"

namespace client::http {

std::string url_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : url.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return {};
  }
  return util::text::to_ascii_lower(url.substr(0, colon));
}

}  // namespace client::http

namespace client::http {

using kernel_error::Error;

namespace {

Error parse_error(CURLUcode code, std::string_view what) {
  if (code == CURLUE_OUT_OF_MEMORY) return util::runtime::out_of_memory(fmt::format("parsing {}", what));
  return Error::invalid_argument().message(curl_url_strerror(code));
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url, std::string_view what) {
  struct Handle {
    CURLU* url = curl_url();
    ~Handle() { curl_url_cleanup(url); }
  } parsed;
  if (!parsed.url) return Err(parse_error(CURLUE_OUT_OF_MEMORY, what));
  // Copied because curl_url_set needs a NUL-terminated string and a string_view may not end in
  // one.
  std::string text(url);
  if (auto rc = curl_url_set(parsed.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Err(parse_error(rc, what));
  // A part the parser could not give fails the parse; only a missing host is
  // an empty one.
  auto part = [&](CURLUPart which, std::string& out) -> Status {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(parsed.url, which, &value, 0);
    if (rc == CURLUE_OK && value) out = value;
    curl_free(value);
    if (rc == CURLUE_OK || (which == CURLUPART_HOST && rc == CURLUE_NO_HOST)) return {};
    return Err(parse_error(rc, what));
  };
  UrlParts parts;
  KERNEL_RETURN_NOT_OK(part(CURLUPART_SCHEME, parts.scheme));
  KERNEL_RETURN_NOT_OK(part(CURLUPART_HOST, parts.host));
  KERNEL_RETURN_NOT_OK(part(CURLUPART_PATH, parts.path));
  KERNEL_RETURN_NOT_OK(part(CURLUPART_URL, parts.text));
  parts.scheme = util::text::to_ascii_lower(parts.scheme);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

// Memory exhaustion keeps its own code; any other error takes kind's code with the text "prefix:
// original message".
Error url_error(Error error, Error kind, std::string_view prefix) {
  if (error.code == kernel_error::ErrorCode::ResourceExhausted) return error;
  return std::move(kind).format("{}: {}", prefix, error.message_text);
}

}  // namespace client::http
