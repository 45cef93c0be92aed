#include <chrono>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>

#include "types/morvelkast/morvelkast_link.hpp"

namespace {

using namespace std::chrono_literals;
using types::morvelkast::MorvelkastLink;
using types::morvelkast::parse_rfc3339;

std::chrono::sys_time<std::chrono::microseconds> utc(int y, unsigned m, unsigned d, std::chrono::microseconds t) {
  return date::sys_days{date::year{y} / m / d} + t;
}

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

TEST(SeaLinkExpiration, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::chrono::sys_time<std::chrono::microseconds> instant;
    std::chrono::minutes offset;
  };
  const Case cases[] = {
      {"2030-01-01T00:00:00Z", utc(2030, 1, 1, 0us), 0min},
      {"2030-01-01T05:30:00+05:30", utc(2030, 1, 1, 0us), 330min},
      {"2029-12-31T16:00:00-08:00", utc(2030, 1, 1, 0us), -480min},
      {"2030-01-01T02:00:00+02:00", utc(2030, 1, 1, 0us), 120min},
      {"2030-01-01T00:00:00-00:00", utc(2030, 1, 1, 0us), 0min},
      {"2030-01-01T00:00:00.123456Z", utc(2030, 1, 1, 123456us), 0min},
      {"2030-01-01T00:00:00.5+01:00", utc(2029, 12, 31, 23h + 500ms), 60min},
      {"2030-01-01T00:00:00.123456789Z", utc(2030, 1, 1, 123456us), 0min},
      {"2026-12-14t09:13:16z", utc(2026, 12, 14, 9h + 13min + 16s), 0min},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23h + 59min + 59s), 0min},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0us), 0min},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->utc, c.instant) << c.text;
    EXPECT_EQ(parsed->offset, c.offset) << c.text;
  }
}

TEST(SeaLinkExpiration, Failures) {
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"2030-01-01T00:00:00", "missing UTC offset (\"Z\" or \"+hh:mm\")"},
      {"2030-01-01T00:00:00.25", "missing UTC offset (\"Z\" or \"+hh:mm\")"},
      {"", "premature end of input, expected a date as YYYY-MM-DD"},
      {"2030-01-01", "premature end of input, expected 'T' before the time"},
      {"2030-01-01 00:00:00Z", "expected 'T' before the time at offset 10"},
      {"2030-1-01T00:00:00Z", "expected a date as YYYY-MM-DD at offset 6"},
      {"2030-02-30T00:00:00Z", "no such calendar date"},
      {"2030-13-01T00:00:00Z", "no such calendar date"},
      {"2030-01-01T24:00:00Z", "time of day out of range"},
      {"2030-01-01T00:00Z", "expected a time as hh:mm:ss at offset 16"},
      {"2030-01-01T00:00:00.Z", "expected digits after the decimal point at offset 20"},
      {"2030-01-01T00:00:00+0530", "expected a UTC offset as \"Z\" or \"+hh:mm\" at offset 22"},
      {"2030-01-01T00:00:00+05", "premature end of input, expected a UTC offset as \"Z\" or \"+hh:mm\""},
      {"2030-01-01T00:00:00 UTC", "expected a UTC offset as \"Z\" or \"+hh:mm\" at offset 19"},
      {"2030-01-01T00:00:00+24:00", "UTC offset out of range"},
      {"2030-01-01T00:00:00Zjunk", "expected the end after the UTC offset at offset 20"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.description) << c.text;
  }
}

TEST(SeaLink, ConvertsAWireLink) {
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

  wire.http_headers.emplace();
  EXPECT_TRUE(MorvelkastLink::from_external_link(wire)->http_headers.empty());
  wire.http_headers = std::unordered_map<std::string, std::string>{{"x-key", "v"}};
  EXPECT_EQ(MorvelkastLink::from_external_link(wire)->http_headers.at("x-key"), "v");
}

TEST(SeaLink, BadExpirationIsInvalidArgument) {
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

  auto none = types::morvelkast::from_external_links({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
