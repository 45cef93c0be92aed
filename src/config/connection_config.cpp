/*
 * Turns a host and an HTTP path into a connection target. The host gets a lower-cased or default
 * scheme and loses its trailing slashes. The warehouse id and org id are parsed from the same path
 * independently, and only a missing warehouse id makes the whole call fail.
 */
#include "config/connection_config.hpp"

#include <array>

#include "util/text.hpp"

namespace config {

using util::text::trim_trailing_slashes;

Result<ConnectionConfig> ConnectionConfig::from_http_path(std::string_view host,
                                                          std::string_view http_path) {
  auto warehouse_id = parse_warehouse_id(http_path);
  if (!warehouse_id) {
    return Err(kernel_error::Error::invalid_argument().format(
        "http_path '{}' does not match /sql/1.0/warehouses/{{id}} or /sql/1.0/endpoints/{{id}}",
        http_path));
  }
  // A path with no query gives an absent org id without failing, for example
  // "/sql/1.0/warehouses/abc" gives warehouse "abc" and no org.
  return ConnectionConfig{normalise_host(host), std::move(*warehouse_id), parse_org_id(http_path)};
}

std::string normalise_host(std::string_view host) {
  std::string result;
  auto separator = host.find("://");
  if (separator == std::string_view::npos) {
    result = "https://";
    result += host;
  } else {
    auto scheme = host.substr(0, separator);
    auto rest = host.substr(separator + 3);
    if (util::text::equals_ignore_ascii_case(scheme, "http")) {
      result = "http://";
      result += rest;
    } else if (util::text::equals_ignore_ascii_case(scheme, "https")) {
      result = "https://";
      result += rest;
    } else {
      result = host;
    }
  }
  return std::string(trim_trailing_slashes(result));
}

std::optional<std::string> parse_warehouse_id(std::string_view http_path) {
  static constexpr std::array<std::string_view, 4> prefixes = {
      "/sql/1.0/warehouses/", "sql/1.0/warehouses/", "/sql/1.0/endpoints/", "sql/1.0/endpoints/"};
  // The first prefix that matches decides and no later one is tried. "/sql/1.0/warehouses/abc?o=7"
  // gives "abc".
  for (auto prefix : prefixes) {
    if (!http_path.starts_with(prefix)) continue;
    // Slashes are trimmed before the query is cut, so "id/?q" keeps its '/'.
    auto id = trim_trailing_slashes(http_path.substr(prefix.size()));
    id = id.substr(0, id.find('?'));
    // "/sql/1.0/warehouses/?o=1" leaves nothing before the query, so there is no id.
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> parse_org_id(std::string_view http_path) {
  auto query_start = http_path.find('?');
  if (query_start == std::string_view::npos) return std::nullopt;
  auto query = http_path.substr(query_start + 1);
  // A second '?' ends the query, so "p?o=1?o=2" gives "1".
  query = query.substr(0, query.find('?'));
  while (true) {
    auto piece_end = query.find('&');
    auto piece = query.substr(0, piece_end);
    // The first "o=" piece decides, even when it carries no value.
    if (piece.starts_with("o=")) {
      if (piece.size() == 2) return std::nullopt;
      return std::string(piece.substr(2));
    }
    // The last piece has been checked with no "o=" found, so there is no org id.
    if (piece_end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(piece_end + 1);
  }
}

}  // namespace config
