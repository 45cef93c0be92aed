#include "client/http/url.hpp"

#include <curl/curl.h>

#include "util/text.hpp"

namespace client::http {

namespace {

// Start and end of the authority ("user@host:port") after "scheme://".
bool find_authority(std::string_view url, std::size_t& start, std::size_t& end) {
  std::size_t marker = url.find("://");
  if (marker == std::string_view::npos) return false;
  start = marker + 3;
  end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return true;
}

}  // namespace

std::string redact_userinfo(std::string_view url) {
  std::size_t start = 0, end = 0;
  if (!find_authority(url, start, end)) return std::string(url);
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "[REDACTED]";
  out += url.substr(start + at);
  return out;
}

std::string loggable_url(std::string_view url, bool drop_query) {
  std::string out = redact_userinfo(url);
  if (drop_query) {
    std::size_t start = 0, end = 0;
    if (find_authority(out, start, end)) {
      std::size_t cut = out.find_first_of("?#", end);
      if (cut != std::string::npos) out.resize(cut);
    } else if (std::size_t cut = out.find_first_of("?#"); cut != std::string::npos) {
      out.resize(cut);
    }
  }
  return out;
}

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
