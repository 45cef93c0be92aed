#include "client/http/url.hpp"

#include <curl/curl.h>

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

std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  struct Handle {
    CURLU* url = curl_url();
    ~Handle() { curl_url_cleanup(url); }
  } parsed;
  if (!parsed.url) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  std::string text(url);
  if (auto rc = curl_url_set(parsed.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed.url, which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  UrlParts parts{util::text::to_ascii_lower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST), part(CURLUPART_PATH),
                 part(CURLUPART_URL)};
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace client::http
