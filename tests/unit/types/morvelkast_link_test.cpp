/*
 * Tests conversion of wire ExternalLink records into MorvelkastLink. Each expiration is parsed
 * into a UTC instant plus its offset, while the other members are copied as they stand, even a
 * negative row count. Absent or empty headers both become an empty map. List conversion keeps
 * order and stops at the first bad expiration, returning a non-retryable InvalidArgument error
 * whose text names the fault but never the link.
 */
#include <chrono>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

#include "types/morvelkast/morvelkast_link.hpp"

namespace {

using namespace std::chrono_literals;
using types::morvelkast::MorvelkastLink;

util::time::UtcTime utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds t) {
  return date::sys_days{date::year{y} / m / d} + t;
}

// The signed URL and the negative row count show that values are copied without checks and that
// the URL stays out of error texts.
types::sea::ExternalLink wire_link(std::string expiration) {
  types::sea::ExternalLink link;
  link.external_link = "https://storage/c0?X-Sig=secret";
  link.expiration = std::move(expiration);
  link.chunk_index = 4;
  link.row_offset = 400;
  link.row_count = -5;
  link.byte_count = 1234;
  return link;
}

TEST(SeaLink, ConvertsAWireLink) {
  // A +05:30 offset gives a UTC time five and a half hours earlier and an offset of 330 minutes (5
  // × 60 + 30).
  types::sea::ExternalLink wire = wire_link("2030-01-01T05:30:00+05:30");
  wire.next_chunk_index = 5;
  auto link = MorvelkastLink::from_external_link(wire);
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->url, "https://storage/c0?X-Sig=secret");
  EXPECT_EQ(link->expiration.utc, utc(2030, 1, 1, 0us));
  EXPECT_EQ(link->expiration.offset, 330min);
  EXPECT_EQ(link->chunk_index, 4);
  EXPECT_EQ(link->row_offset, 400);
  EXPECT_EQ(link->row_count, -5);
  EXPECT_EQ(link->byte_count, 1234);
  EXPECT_TRUE(link->http_headers.empty());
  EXPECT_EQ(link->next_chunk_index, 5);

  // Headers that are present but empty still convert to an empty map.
  wire.http_headers.emplace();
  EXPECT_TRUE(MorvelkastLink::from_external_link(wire)->http_headers.empty());
  wire.http_headers = std::unordered_map<std::string, std::string>{{"x-key", "v"}};
  EXPECT_EQ(MorvelkastLink::from_external_link(wire)->http_headers.at("x-key"), "v");
}

TEST(SeaLink, BadExpirationIsInvalidArgument) {
  // A timestamp without "Z" or a "+hh:mm" offset is rejected.
  auto link = MorvelkastLink::from_external_link(wire_link("2030-01-01T00:00:00"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_FALSE(link.error().retryable);
  EXPECT_EQ(link.error().message_text, "Invalid expiration timestamp: missing UTC offset (\"Z\" or \"+hh:mm\")");
  // The description names the fault, never the text or the link.
  auto empty = MorvelkastLink::from_external_link(wire_link(""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message_text.starts_with("Invalid expiration timestamp: ")) << empty.error().message_text;
  EXPECT_EQ(empty.error().message_text.find("secret"), std::string::npos);
}

TEST(SeaLink, ConvertsListsInOrderUntilTheFirstFailure) {
  // The second element has no time part, so its error is returned; the third, also bad, is never
  // reached.
  std::vector<types::sea::ExternalLink> wire = {wire_link("2030-01-01T00:00:00Z"), wire_link("2030-01-01"),
                                                wire_link("bad too")};
  wire[0].chunk_index = 0;
  auto failed = types::morvelkast::from_external_links(wire);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message_text,
            "Invalid expiration timestamp: premature end of input, expected 'T' before the time");

  wire[1].expiration = "2030-01-01T00:00:01Z";
  wire[2].expiration = "2030-01-01T00:00:02Z";
  wire[1].chunk_index = 1;
  wire[2].chunk_index = 2;
  auto links = types::morvelkast::from_external_links(wire);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ((*links)[static_cast<std::size_t>(i)].chunk_index, i);

  // An empty list converts successfully into an empty vector.
  auto none = types::morvelkast::from_external_links({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
