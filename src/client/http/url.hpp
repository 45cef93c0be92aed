#pragma once
// URL texts as they may appear in logs and messages.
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
