#pragma once
// Service bodies quoted in error texts carry presigned links, whose query is
// a credential, and the headers those links need. Both are blanked out.
#include <string>
#include <string_view>

namespace client::sea {

// The body with every "external_link" value and every "http_headers" value
// replaced by "[REDACTED]", and the query of any other URL-like string cut to
// "?[REDACTED]". Works on any text, also JSON cut short or malformed.
std::string redact_links(std::string_view body);

}  // namespace client::sea
