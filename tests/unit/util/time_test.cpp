// Date-time texts: RFC 3339, RFC 2822, the parameter patterns and the
// fraction rendering, and the callers that read them.
#include <chrono>
#include <optional>
#include <string>

#include <date/date.h>
#include <gtest/gtest.h>

#include "auth/oauth/token.hpp"
#include "client/retry.hpp"
#include "statement/params_codec.hpp"
#include "types/morvelkast/morvelkast_link.hpp"
#include "util/time.hpp"

namespace {

using namespace std::chrono_literals;
using util::time::parse_rfc3339;
using util::time::UtcTime;

UtcTime utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds t) {
  return date::sys_days{date::year{y} / m / d} + t;
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    UtcTime instant;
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
      {"2030-01-01T00:00:00.123456789Z", utc(2030, 1, 1, 123456789ns), 0min},
      {"2030-01-01T00:00:00.1234567891Z", utc(2030, 1, 1, 123456789ns), 0min},
      {"2026-12-14t09:13:16z", utc(2026, 12, 14, 9h + 13min + 16s), 0min},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23h + 59min + 59s), 0min},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0us), 0min},
      {"2017-01-01T00:59:60.5+01:00", utc(2017, 1, 1, 500ms), 60min},
      {"9999-12-31T23:59:59Z", UtcTime::max(), 0min},
      {"0001-01-01T00:00:00Z", UtcTime::min(), 0min},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->utc, c.instant) << c.text;
    EXPECT_EQ(parsed->offset, c.offset) << c.text;
  }
}

TEST(Rfc3339, FailuresSayWhatWasWrong) {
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

TEST(Rfc2822, LeapSecondIsTheNextMinute) {
  EXPECT_EQ(util::time::parse_rfc2822("Sat, 31 Dec 2016 23:59:60 GMT"),
            std::chrono::sys_seconds{date::sys_days{date::year{2017} / 1 / 1}.time_since_epoch()});
  EXPECT_EQ(util::time::parse_rfc2822("Sat, 31 Dec 2016 23:59:61 GMT"), std::nullopt);
}

TEST(DatePatterns, ReasonsAndCarries) {
  EXPECT_EQ(util::time::read_date("+12345-01-02").value(), std::chrono::year{12345} / 1 / 2);
  EXPECT_EQ(util::time::read_date("-1-1-1").value(), std::chrono::year{-1} / 1 / 1);
  struct Case {
    const char* text;
    std::string_view reason;
  };
  for (const Case& c : {Case{"2024-01", "premature end of input"}, Case{"2024/01/02", "input contains invalid characters"},
                        Case{"2024-02-30", "input is out of range"}, Case{"40000-01-01", "input is out of range"},
                        Case{"2024-01-02x", "trailing input"}}) {
    auto read = util::time::read_date(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().reason(), c.reason) << c.text;
  }
  // An offset or a leap second that runs past midnight moves the date.
  auto late = util::time::read_date_time("2024-12-31 23:59:60.25", " ", false);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (util::time::DateTime{std::chrono::year{2025} / 1 / 1, 250ms}));
  auto early = util::time::read_date_time("2024-03-01T00:30:00+01:00", "T", true);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, (util::time::DateTime{std::chrono::year{2024} / 2 / 29, 23h + 30min}));
}

TEST(FractionText, FewestOfThreeSixOrNineDigits) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  for (const Case& c : {Case{0, ""}, Case{500'000'000, ".500"}, Case{1'000, ".000001"}, Case{1, ".000000001"},
                        Case{123'456'789, ".123456789"}, Case{120'000'000, ".120"}})
    EXPECT_EQ(util::time::fraction_text(c.nanos), c.text) << c.nanos;
  EXPECT_EQ(util::time::format_rfc3339(utc(2026, 1, 31, 12h + 1500us)), "2026-01-31T12:00:00.001500Z");
}

// The clock's first and last instants and their neighbours: each written out
// and read back to itself.
TEST(Rfc3339, WritesEveryInstantToBothEndsOfTheClock) {
  struct Case {
    UtcTime instant;
    const char* text;
  };
  const Case cases[] = {
      {UtcTime::min(), "1677-09-21T00:12:43.145224192Z"},
      {UtcTime::min() + 1ns, "1677-09-21T00:12:43.145224193Z"},
      {UtcTime::min() + 854775808ns, "1677-09-21T00:12:44Z"},
      {UtcTime(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {UtcTime(0ns), "1970-01-01T00:00:00Z"},
      {UtcTime::max() - 1ns, "2262-04-11T23:47:16.854775806Z"},
      {UtcTime::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::time::format_rfc3339(c.instant), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(back->utc, c.instant) << c.text;
  }
}

// The texts on which the result links, the token cache and the parameter
// texts used to disagree (a leap second refused by two of them, six or nine
// fraction digits kept), read through each caller: every one now gives the
// same instant.
TEST(DateTimeReaders, CallersAgree) {
  struct Case {
    const char* text;
    UtcTime instant;
  };
  const Case cases[] = {
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0ns)},
      {"2016-12-31T23:59:60.75Z", utc(2017, 1, 1, 750ms)},
      {"2030-01-01T00:00:00.123456789Z", utc(2030, 1, 1, 123456789ns)},
      {"2030-01-01T00:00:00.000000001+00:00", utc(2030, 1, 1, 1ns)},
      {"2030-01-01T00:00:00.1234567899Z", utc(2030, 1, 1, 123456789ns)},
      {"2030-01-01t01:00:00.5+01:00", utc(2030, 1, 1, 500ms)},
  };
  for (const Case& c : cases) {
    types::sea::ExternalLink wire;
    wire.expiration = c.text;
    auto link = types::morvelkast::MorvelkastLink::from_external_link(wire);
    ASSERT_TRUE(link) << c.text << ": " << link.error().to_string();
    EXPECT_EQ(link->expiration.utc, c.instant) << "link " << c.text;

    auto token = auth::oauth::token::OAuthToken::from_json(std::string(R"({"access_token":"a","token_type":"t",)") +
                                                           R"("stale_threshold_seconds":1,"expires_at":")" + c.text +
                                                           "\"}");
    ASSERT_TRUE(token) << c.text << ": " << token.error().to_string();
    EXPECT_EQ(token->expires_at, c.instant) << "token " << c.text;

    auto param = statement::params_codec::parse_timestamp_ltz(c.text);
    ASSERT_TRUE(param) << c.text << ": " << param.error().to_string();
    const auto& ltz = std::get<statement::spec::TypedValue::TimestampLtz>(param->value).value;
    EXPECT_EQ(util::time::to_utc_time(ltz), c.instant) << "parameter " << c.text;
  }
  // Retry-After reads RFC 2822 to the second, leap second included.
  const auto now = date::sys_days{date::year{2016} / 12 / 31} + 23h + 59min;
  EXPECT_EQ(client::retry::parse_retry_after("Sat, 31 Dec 2016 23:59:60 GMT", now), 60u);
}

// Durations meet a clock only through the saturating sums: every length a
// caller can give, at both ends of the types involved.
TEST(SaturatingDurations, SumsHoldAtTheEndsOfTheirType) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using Clock = std::chrono::steady_clock;
  constexpr auto longest = nanoseconds::max();
  constexpr auto shortest = nanoseconds::min();
  struct Case {
    nanoseconds a;
    milliseconds b;
    nanoseconds sum;
  };
  const Case cases[] = {
      {0ns, 0ms, 0ns},
      {1ns, 1ms, 1'000'001ns},
      {longest - 1ns, 0ms, longest - 1ns},
      {longest - 1ns, 1ms, longest},
      {longest, milliseconds::max(), longest},     // b does not fit nanoseconds
      {0ns, milliseconds(9'223'372'036'854), nanoseconds(9'223'372'036'854'000'000)},
      {0ns, milliseconds(9'223'372'036'855), longest},
      {shortest + 1ns, -1ms, shortest},
      {0ns, milliseconds::min(), shortest},
      {longest, -1ms, longest - 1ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::time::saturating_add(c.a, c.b), c.sum) << c.a.count() << " + " << c.b.count() << " ms";
    const Clock::time_point at(c.a);
    EXPECT_EQ(util::time::saturating_add(at, c.b), Clock::time_point(c.sum));
  }
  EXPECT_EQ(util::time::saturating_add(Clock::now(), longest), Clock::time_point::max());
  EXPECT_EQ(util::time::saturating_add(Clock::now(), longest - 1ns), Clock::time_point::max());
  EXPECT_EQ(util::time::saturating_add(Clock::time_point::min(), -1ns), Clock::time_point::min());
  EXPECT_EQ(util::time::saturating_add(seconds(1), seconds::max()), seconds::max());

  // Whole counts a caller gives, in any unit, as nanoseconds.
  EXPECT_EQ(util::time::saturating_duration<milliseconds>(0), 0ns);
  EXPECT_EQ(util::time::saturating_duration<milliseconds>(1), 1ms);
  EXPECT_EQ(util::time::saturating_duration<milliseconds>(9'223'372'036'854), 9'223'372'036'854ms);
  EXPECT_EQ(util::time::saturating_duration<milliseconds>(9'223'372'036'855), longest);
  EXPECT_EQ(util::time::saturating_duration<seconds>(9'223'372'036), 9'223'372'036s);
  EXPECT_EQ(util::time::saturating_duration<seconds>(9'223'372'037), longest);
  EXPECT_EQ(util::time::saturating_duration<seconds>(UINT64_MAX - 1), longest);
  EXPECT_EQ(util::time::saturating_duration<nanoseconds>(UINT64_MAX), longest);
}

}  // namespace
