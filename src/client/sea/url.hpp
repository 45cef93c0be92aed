#pragma once
// URLs of the SEA API. Every id that goes into a path is percent-encoded, and
// the segments "", "." and ".." are refused: they would name another resource.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace client::sea {

// The host without its trailing "/" characters, then "/api/2.0/sql".
std::string sea_base_url(std::string_view host);

// One id as a path segment; a refused id is InvalidArgument "Failed to build
// request: {}", also one too long for a request (named by `what`).
Result<std::string> url_segment(std::string_view id, std::string_view what = "id");

}  // namespace client::sea
