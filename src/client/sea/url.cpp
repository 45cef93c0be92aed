/*
 * Builds the root of the SQL API's URLs from a host, and turns one id into a path segment checked
 * against the request-head size limit.
 */
#include "client/sea/url.hpp"

#include <fmt/format.h>

#include "client/http/headers.hpp"
#include "util/encoding.hpp"

namespace client::sea {

std::string sea_base_url(std::string_view host) {
  // For "h.io//" end is 3, so both slashes are cut; a host made only of slashes gives npos, and
  // the result is the bare "/api/2.0/sql".
  std::size_t end = host.find_last_not_of('/');
  host = end == std::string_view::npos ? std::string_view() : host.substr(0, end + 1);
  return fmt::format("{}/api/2.0/sql", host);
}

Result<std::string> url_segment(std::string_view id, std::string_view what) {
  auto encoded = util::encoding::encode_path_segment(id);
  if (!encoded)
    return Err(kernel_error::Error::invalid_argument().format("Failed to build request: {}", encoded.error().message_text));
  if (encoded->size() > http::kMaxRequestHeadBytes)
    return Err(kernel_error::Error::invalid_argument().format(
        "Failed to build request: the {} is {} bytes long in the URL, over the limit of {} bytes", what,
        encoded->size(), http::kMaxRequestHeadBytes));
  return encoded;
}

}  // namespace client::sea
