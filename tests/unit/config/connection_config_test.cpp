/*
 * Checks how a host and an http path become a ConnectionConfig. normalise_host fixes the host's
 * scheme and trailing slashes. parse_warehouse_id and parse_org_id read the id segment and the
 * "o=" query field from the path. ConnectionConfig::from_http_path combines all three, and if the
 * path does not match it returns an InvalidArgument error that quotes the path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/connection_config.hpp"

namespace {

using config::normalise_host;
using config::parse_org_id;
using config::parse_warehouse_id;

TEST(ConfigNormaliseHost, SchemeAndTrailingSlashes) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"example.test", "https://example.test"},
      {"example.test///", "https://example.test"},
      {"HTTP://Example.TEST/", "http://Example.TEST"},
      {"HtTpS://Example.test", "https://Example.test"},
      {"https://example.test:8443/", "https://example.test:8443"},
      {"ftp://Example.test/", "ftp://Example.test"},  // other schemes stay as written
      {"FTP://x", "FTP://x"},
      {"a://b://c", "a://b://c"},  // only the first "://" counts
      {"", "https:"},              // the slashes of "https://" go too
      {"https://", "https:"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_host(c.input), c.expected) << c.input;
}

// The path must begin with exactly "/sql/1.0/warehouses/" or "/sql/1.0/endpoints/"; the leading
// slash is optional, but case, version and plural must match. The table fits trailing slashes
// being trimmed from the whole text before the cut at the first '?'. So "abc123//" gives "abc123",
// while "abc123/?o=42" keeps "abc123/". Inner slashes stay, and an empty id gives nullopt.
TEST(ConfigWarehouseId, Table) {
  struct Case {
    std::string_view path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/sql/1.0/warehouses/abc123", "abc123"},
      {"sql/1.0/warehouses/abc123", "abc123"},
      {"/sql/1.0/endpoints/abc123", "abc123"},
      {"sql/1.0/endpoints/abc123", "abc123"},
      {"/sql/1.0/warehouses/abc123//", "abc123"},
      {"/sql/1.0/endpoints/abc123?o=42", "abc123"},
      {"/sql/1.0/warehouses/abc123?o=42&x=/", "abc123"},
      {"/sql/1.0/warehouses/abc123/?o=42", "abc123/"},  // slash before '?' is kept
      {"/sql/1.0/warehouses/a/b", "a/b"},
      {"/sql/1.0/warehouses/", std::nullopt},
      {"/sql/1.0/warehouses///", std::nullopt},
      {"/sql/1.0/warehouses/?o=42", std::nullopt},
      {"/SQL/1.0/warehouses/abc123", std::nullopt},
      {"/sql/1.0/Warehouses/abc123", std::nullopt},
      {"/sql/2.0/warehouses/abc123", std::nullopt},
      {"//sql/1.0/warehouses/abc123", std::nullopt},
      {" /sql/1.0/warehouses/abc123", std::nullopt},
      {"/sql/1.0/warehouse/abc123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_warehouse_id(c.path), c.expected) << c.path;
}

// The query runs from the first '?' to the next '?' and is split on '&'. The first field that
// starts exactly with "o=" decides, and its rest is taken verbatim. An empty rest gives nullopt,
// even if a later "o=" has a value. A path is not needed: "?o=1" gives "1".
TEST(ConfigOrgId, Table) {
  struct Case {
    std::string_view path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/sql/1.0/warehouses/abc?o=123", "123"},
      {"/sql/1.0/warehouses/abc?x=1&o=123&o=456", "123"},   // first "o=" wins
      {"/sql/1.0/warehouses/abc?o=&o=456", std::nullopt},   // an empty first "o=" decides
      {"/sql/1.0/warehouses/abc?org=1&o=7", "7"},           // "org=" is not "o="
      {"/sql/1.0/warehouses/abc?os=1", std::nullopt},
      {"/sql/1.0/warehouses/abc?o=a%20b", "a%20b"},         // not percent-decoded
      {"/sql/1.0/warehouses/abc?o=1=2", "1=2"},
      {"/sql/1.0/warehouses/abc?x=1?o=5", std::nullopt},    // the query ends at the next '?'
      {"/sql/1.0/warehouses/abc?o=5?x", "5"},
      {"/sql/1.0/warehouses/abc?&o=9", "9"},
      {"/sql/1.0/warehouses/abc?", std::nullopt},
      {"/sql/1.0/warehouses/abc", std::nullopt},
      {"?o=1", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_org_id(c.path), c.expected) << c.path;
}

TEST(ConfigFromHttpPath, BuildsTheRecord) {
  // The host is normalised, and the warehouse id keeps the slash that stands before '?' ("wh1/").
  // The org id comes from "o=77".
  auto conn = config::ConnectionConfig::from_http_path("HTTPS://Host.test/", "sql/1.0/endpoints/wh1/?o=77");
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  EXPECT_EQ(conn->host, "https://Host.test");
  EXPECT_EQ(conn->warehouse_id, "wh1/");
  EXPECT_EQ(conn->org_id, "77");

  // With no query at all, construction still succeeds and org_id is absent.
  auto no_org = config::ConnectionConfig::from_http_path("h.test", "/sql/1.0/warehouses/wh1");
  ASSERT_TRUE(no_org.has_value());
  EXPECT_EQ(no_org->org_id, std::nullopt);
}

TEST(ConfigFromHttpPath, UnmatchedPathIsQuotedAsGiven) {
  // The error echoes the path including its query, unchanged, and names both accepted forms.
  auto conn = config::ConnectionConfig::from_http_path("h.test", "/sql/2.0/warehouses/x?o=1");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_FALSE(conn.error().retryable);
  EXPECT_EQ(conn.error().message_text,
            "http_path '/sql/2.0/warehouses/x?o=1' does not match /sql/1.0/warehouses/{id} or "
            "/sql/1.0/endpoints/{id}");
}

}  // namespace
