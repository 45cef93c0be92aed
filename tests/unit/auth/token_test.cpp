/*
 * Unit tests for OAuthToken: how it derives expiry and a stale threshold from a lifetime, how it
 * judges a moment fresh, stale or expired by whole seconds left, how it copes with lifetimes and
 * expiry times at the ends of the clock, its redacted debug form, and its JSON form in both
 * directions. Every token is built at the fixed moment kNoon through token_for, so each expected
 * expiry is kNoon plus the lifetime. The refusal cases match only a substring of each error
 * message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <date/date.h>

#include <cstdint>
#include <limits>

#include "auth/oauth/token.hpp"

using namespace std::chrono_literals;
using auth::oauth::token::OAuthToken;
using auth::oauth::token::UtcTime;

namespace {

// 2026-01-31T12:00:00Z
const UtcTime kNoon = UtcTime(date::sys_days(date::year{2026} / 1 / 31) + 12h);

// Only the lifetime and the creation time vary. The access token, the type, the absent refresh
// token and the scope "sql" stay fixed, so each case differs in one place.
OAuthToken token_for(std::int64_t lifetime, UtcTime now = kNoon) {
  return OAuthToken::new_("access-secret", "Bearer", lifetime, std::nullopt, {"sql"}, now);
}

}  // namespace

// The threshold is the lifetime halved with truncation toward zero, then capped at 1200. So 101
// gives 50, 81 gives 40, 2400 gives exactly the cap, and a negative lifetime of -10 gives -5
// rather than being refused.
TEST(TokenOAuthToken, StaleThresholdIsHalfTheLifetimeCappedAt1200) {
  struct Case {
    std::int64_t lifetime;
    std::int64_t threshold;
  };
  for (auto c : {Case{3600, 1200}, Case{2400, 1200}, Case{600, 300}, Case{101, 50}, Case{81, 40}, Case{-10, -5}}) {
    auto token = token_for(c.lifetime);
    EXPECT_EQ(token.stale_threshold_seconds, c.threshold) << c.lifetime;
    EXPECT_EQ(token.expires_at, kNoon + std::chrono::seconds(c.lifetime)) << c.lifetime;
  }
}

// now is worked back from expires_at, so left is exactly the time remaining. The time left is cut
// to whole seconds before comparing: 1200 s minus 1 ns is 1199 and therefore stale. A token is
// expired below 40 seconds and stale below its threshold. With lifetime 40 the threshold is 20, so
// at 30 s left the token is expired but not stale; the two checks are independent.
TEST(TokenOAuthToken, FreshStaleAndExpiredByWholeSecondsLeft) {
  struct Case {
    std::int64_t lifetime;
    std::chrono::nanoseconds left;
    bool stale;
    bool expired;
  };
  const Case cases[] = {
      {3600, 3600s, false, false},
      {3600, 1200s, false, false},
      {3600, 1200s - 1ns, true, false},  // 1199 whole seconds
      {3600, 40s, true, false},
      {3600, 40s - 1ns, true, true},
      {3600, 0s, true, true},
      {3600, -5s, true, true},
      // Threshold 40: fresh until it expires.
      {81, 41s, false, false},
      {81, 40s, false, false},
      {81, 39s, true, true},
      // Threshold 20: expired while not yet below the threshold.
      {40, 30s, false, true},
  };
  for (const auto& c : cases) {
    auto token = token_for(c.lifetime);
    auto now = token.expires_at - c.left;
    EXPECT_EQ(token.is_stale(now), c.stale) << c.lifetime << " " << c.left.count();
    EXPECT_EQ(token.is_expired(now), c.expired) << c.lifetime << " " << c.left.count();
  }
}

// Lifetimes at the int64 limits must not wrap. The maximum puts the expiry more than 99 years
// ahead and the minimum more than 99 years back, and the threshold still caps at 1200.
TEST(TokenOAuthToken, ExtremeLifetimesAreClampedNotOverflowed) {
  auto longest = token_for(std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(longest.expires_at, kNoon + date::years{99});
  EXPECT_FALSE(longest.is_stale(kNoon));
  EXPECT_EQ(longest.stale_threshold_seconds, 1200);
  auto shortest = token_for(std::numeric_limits<std::int64_t>::min());
  EXPECT_LT(shortest.expires_at, kNoon - date::years{99});
  EXPECT_TRUE(shortest.is_expired(kNoon));
}

// A cached token may expire at either end of the clock (a date before 1677 or
// after 2262 is held there), and `now` may lie at the other.
TEST(TokenOAuthToken, SecondsLeftBetweenTheEndsOfTheClock) {
  struct Case {
    UtcTime expires_at;
    UtcTime now;
    std::int64_t left;
  };
  // The last four rows show that seconds left truncate toward zero on both sides: plus 1.5 s gives
  // 1, minus 1.5 s gives -1, and 999 ms either way gives 0. The rows at min and max check that the
  // gap between the two ends is computed without overflow.
  const Case cases[] = {
      {UtcTime::min(), kNoon, -10'993'232'836},
      {UtcTime::max(), kNoon, 7'453'511'236},
      {kNoon, UtcTime::min(), 10'993'232'836},
      {UtcTime::max(), UtcTime::min(), 18'446'744'073},
      {UtcTime::min(), UtcTime::max(), -18'446'744'073},
      {UtcTime::min(), UtcTime::min(), 0},
      {UtcTime::max(), UtcTime::max(), 0},
      {kNoon + 1500ms, kNoon, 1},
      {kNoon - 1500ms, kNoon, -1},
      {kNoon + 999ms, kNoon, 0},
      {kNoon, kNoon + 999ms, 0},
  };
  for (const Case& c : cases) {
    OAuthToken token = token_for(3600);
    // expires_at is written directly, bypassing new_, to reach times that no lifetime from kNoon
    // could give.
    token.expires_at = c.expires_at;
    const auto at = [&] { return std::to_string(c.expires_at.time_since_epoch().count()) + " at " +
                                 std::to_string(c.now.time_since_epoch().count()); };
    EXPECT_EQ(token.remaining_seconds(c.now), c.left) << at();
    // Lifetime 3600 keeps the threshold at 1200, so both verdicts follow from left alone.
    EXPECT_EQ(token.is_expired(c.now), c.left < 40) << at();
    EXPECT_EQ(token.is_stale(c.now), c.left < 1200) << at();
  }
  // The earliest representable expiry must come back equal after to_json and from_json, and it
  // must print with full nanosecond precision.
  OAuthToken earliest = token_for(3600);
  earliest.expires_at = UtcTime::min();
  auto back = OAuthToken::from_json(earliest.to_json());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, earliest);
  EXPECT_THAT(earliest.debug_string(), testing::HasSubstr("expires_at: 1677-09-21T00:12:43.145224192Z"));
}

TEST(TokenOAuthToken, DebugFormNamesEveryFieldButHidesTheTokens) {
  // Both secrets print as a placeholder, while every other field appears verbatim, with the expiry
  // as an RFC 3339 time. An absent refresh token prints as None.
  auto token = OAuthToken::new_("access-secret", "Bearer", 3600, "refresh-secret", {"sql", "offline_access"}, kNoon);
  EXPECT_EQ(token.debug_string(),
            "OAuthToken { access_token: \"[REDACTED]\", token_type: \"Bearer\", "
            "refresh_token: Some(\"[REDACTED]\"), expires_at: 2026-01-31T13:00:00Z, "
            "scopes: [\"sql\", \"offline_access\"], stale_threshold_seconds: 1200 }");
  EXPECT_THAT(token_for(60).debug_string(), testing::HasSubstr("refresh_token: None"));
}

// Keys come out in field order with no whitespace. refresh_token is left out entirely when absent
// rather than written as null.
TEST(TokenOAuthTokenJson, WritesCompactlyInFieldOrder) {
  auto with_refresh = OAuthToken::new_("a", "Bearer", 3600, "r", {"sql", "x"}, kNoon);
  EXPECT_EQ(with_refresh.to_json(),
            R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expires_at":"2026-01-31T13:00:00Z",)"
            R"("scopes":["sql","x"],"stale_threshold_seconds":1200})");
  auto without = OAuthToken::new_("a", "Bearer", 600, std::nullopt, {}, kNoon);
  EXPECT_EQ(without.to_json(),
            R"({"access_token":"a","token_type":"Bearer","expires_at":"2026-01-31T12:10:00Z",)"
            R"("scopes":[],"stale_threshold_seconds":300})");
}

// The fraction uses the shortest of 3, 6 or 9 digits that holds it exactly: 500 ms needs 3, 1500
// µs needs 6, 1 ns needs 9, and a whole second prints no fraction. Each form must parse back to an
// equal token.
TEST(TokenOAuthTokenJson, FractionUsesTheFewestOf3_6Or9Digits) {
  struct Case {
    std::chrono::nanoseconds fraction;
    const char* text;
  };
  for (auto c : {Case{0ns, "12:00:00Z"}, Case{500ms, "12:00:00.500Z"}, Case{1500us, "12:00:00.001500Z"},
                 Case{1ns, "12:00:00.000000001Z"}, Case{123456789ns, "12:00:00.123456789Z"}}) {
    // A lifetime of 0 makes expires_at equal to the creation time, so the fraction added to kNoon
    // appears directly in the expiry.
    auto token = token_for(0, kNoon + c.fraction);
    EXPECT_THAT(token.to_json(), testing::HasSubstr(std::string("\"2026-01-31T") + c.text + "\""));
    auto back = OAuthToken::from_json(token.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, token);
  }
}

TEST(TokenOAuthTokenJson, ReadsAnyKeyOrderOffsetsAndDefaults) {
  // Keys may come in any order and unknown keys are skipped. A null refresh_token means none, and
  // missing scopes mean empty. The offset is converted to UTC: 14:30:00.25 at +02:30 becomes
  // 12:00:00.25Z.
  auto token = OAuthToken::from_json(
      R"( {"stale_threshold_seconds": 7, "other": [1], "expires_at": "2026-01-31T14:30:00.25+02:30",
           "token_type": "Bearer", "refresh_token": null, "access_token": "a"} )");
  ASSERT_TRUE(token.has_value()) << token.error().to_string();
  EXPECT_EQ(token->expires_at, kNoon + 250ms);
  EXPECT_EQ(token->refresh_token, std::nullopt);
  EXPECT_TRUE(token->scopes.empty());
  EXPECT_EQ(token->stale_threshold_seconds, 7);

  // A lowercase t separator is accepted, and a negative offset is added back: 09:00 at -03:00 is
  // 12:00Z.
  auto lower = OAuthToken::from_json(
      R"({"access_token":"a","token_type":"t","expires_at":"2026-01-31t09:00:00-03:00","stale_threshold_seconds":1})");
  ASSERT_TRUE(lower.has_value()) << lower.error().to_string();
  EXPECT_EQ(lower->expires_at, kNoon);
}

TEST(TokenOAuthTokenJson, RefusesBadDocuments) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each row must be refused: a missing required field, a repeated key, an impossible date
  // (February 30), a space instead of T, a number written as a string, and text after the closing
  // brace.
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"t","expires_at":"2026-01-31T12:00:00Z"})",
       "missing field `stale_threshold_seconds`"},
      {R"({"access_token":"a","access_token":"b","token_type":"t","expires_at":"2026-01-31T12:00:00Z",)"
       R"("stale_threshold_seconds":1})",
       "duplicate field `access_token`"},
      {R"({"access_token":"a","token_type":"t","expires_at":"2026-02-30T12:00:00Z","stale_threshold_seconds":1})",
       "expected an RFC 3339 date-time"},
      {R"({"access_token":"a","token_type":"t","expires_at":"2026-01-31 12:00:00","stale_threshold_seconds":1})",
       "expected an RFC 3339 date-time"},
      {R"({"access_token":"a","token_type":"t","expires_at":"2026-01-31T12:00:00Z","stale_threshold_seconds":"1"})",
       "invalid type"},
      {R"({"access_token":"a","token_type":"t","expires_at":"2026-01-31T12:00:00Z","stale_threshold_seconds":1} x)",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto token = OAuthToken::from_json(c.json);
    ASSERT_FALSE(token.has_value()) << c.json;
    EXPECT_THAT(token.error().message_text, testing::HasSubstr(c.message)) << c.json;
  }
}
