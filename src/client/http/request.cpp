/*
 * Response helpers: case-insensitive header lookup and a redactor over the credentials sent.
 */
#include "client/http/request.hpp"

#include "util/text.hpp"

namespace client::http {

// Returns the first matching header's value when the name repeats.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (util::text::equals_ignore_ascii_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

util::redact::Redactor HttpResponse::redactor() const {
  const std::vector<std::string_view> credentials(sent_credentials.begin(), sent_credentials.end());
  return util::redact::Redactor(credentials);
}

}  // namespace client::http
