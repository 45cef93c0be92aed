#pragma once
// The connection target and the parsing of the workspace host and HTTP path.
// Parsing never fails; an HTTP path that names no warehouse is reported by
// `ConnectionConfig::from_http_path`.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace config {

struct ConnectionConfig {
  std::string host{};  // with a scheme, no trailing '/'
  std::string warehouse_id{};
  std::optional<std::string> org_id{};  // sent as "x-selvandrix-org-id" when present

  static Result<ConnectionConfig> from_http_path(std::string_view host, std::string_view http_path);

  bool operator==(const ConnectionConfig&) const = default;
};

// Gives the host a scheme ("https://" when it has none), lower-cases an http or
// https scheme (only the scheme) and removes every trailing '/'.
std::string normalise_host(std::string_view host);

// The warehouse id behind "/sql/1.0/warehouses/" or "/sql/1.0/endpoints/"
// (the leading '/' optional), without trailing '/' and without the query.
std::optional<std::string> parse_warehouse_id(std::string_view http_path);

// The value of the first "o=" piece of the path's query, taken unchanged;
// none when that piece has no value.
std::optional<std::string> parse_org_id(std::string_view http_path);

}  // namespace config
