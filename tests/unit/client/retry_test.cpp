/*
 * Tests the retry rules in tables. It checks each request type's category and display name, and
 * how per-category overrides merge onto one default config. It checks which HTTP statuses and
 * transport failures each type retries, how a Retry-After value is read as seconds or as an HTTP
 * date, and how the backoff wait and its jitter are computed. RetryStrategy::for_request binds a
 * type to a RetryConfig, and each table row then queries the strategy's predicates.
 * calculate_backoff and jitter_for take the config or base directly, so they need no strategy.
 */
#include "client/retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <date/date.h>

namespace {

using namespace std::chrono_literals;
using client::retry::FailureKind;
using client::retry::RequestCategory;
using client::retry::RequestType;
using client::retry::RetryConfig;
using client::retry::RetryConfigOverrides;
using client::retry::RetryStrategy;
using client::retry::TransportFailure;

// The fields in order are min_wait 1 s, max_wait 60 s, overall_timeout 900 s, max_retries 5 and no
// override set; the debug string checked below confirms this order. Every expected backoff in this
// file is derived from these values.
RetryConfig sea_defaults() { return RetryConfig{1s, 60s, 900s, 5, std::nullopt}; }

// Each row checks both lookups for one type, and the failure message names the type so the failing
// row can be found.
TEST(RetryTypes, CategoriesAndNames) {
  struct Case {
    RequestType type;
    RequestCategory category;
    std::string_view name;
  };
  const Case cases[] = {
      {RequestType::CreateSession, RequestCategory::Sea, "CreateSession"},
      {RequestType::CloseSession, RequestCategory::Sea, "CloseSession"},
      {RequestType::ExecuteStatement, RequestCategory::Sea, "ExecuteStatement"},
      {RequestType::ExecuteMetadataQuery, RequestCategory::Sea, "ExecuteMetadataQuery"},
      {RequestType::GetStatementStatus, RequestCategory::Sea, "GetStatementStatus"},
      {RequestType::CancelStatement, RequestCategory::Sea, "CancelStatement"},
      {RequestType::CloseStatement, RequestCategory::Sea, "CloseStatement"},
      {RequestType::GetResultChunks, RequestCategory::Sea, "GetResultChunks"},
      {RequestType::TelemetryExport, RequestCategory::Telemetry, "TelemetryExport"},
      {RequestType::MorvelkastDownload, RequestCategory::Morvelkast, "MorvelkastDownload"},
      {RequestType::AuthTokenRequest, RequestCategory::Auth, "AuthTokenRequest"},
      {RequestType::AuthDiscovery, RequestCategory::Auth, "AuthDiscovery"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::retry::category_of(c.type), c.category) << c.name;
    EXPECT_EQ(client::retry::request_type_name(c.type), c.name);
  }
  // Pins AuthDiscovery's underlying value at 11, so inserting or reordering enumerators before it
  // fails here even if the table still passes.
  EXPECT_EQ(static_cast<int>(RequestType::AuthDiscovery), 11);
  EXPECT_EQ(client::retry::request_category_name(RequestCategory::Morvelkast), "Morvelkast");
}

// Only the Sea defaults and two overrides are passed in, yet four configs come back: categories
// with no override (Sea, Auth) get an unchanged copy of the defaults.
TEST(RetryConfigs, OverridesReplaceOnlyTheirFields) {
  RetryConfigOverrides morvelkast;
  morvelkast.overall_timeout = 20s;
  morvelkast.max_retries = 0;
  RetryConfigOverrides telemetry;
  telemetry.min_wait = 100ms;
  telemetry.max_wait = 100ms;
  telemetry.override_retryable_codes = std::set<std::uint16_t>{500};
  // Worked merge: Morvelkast keeps min/max wait 1 s/60 s but takes 20 s and 0 retries; Telemetry
  // keeps 900 s and 5 retries but takes the 100 ms waits and the {500} set.
  auto configs = client::retry::build_retry_configs(
      sea_defaults(), {{RequestCategory::Morvelkast, morvelkast}, {RequestCategory::Telemetry, telemetry}});

  ASSERT_EQ(configs.size(), 4u);
  EXPECT_EQ(configs.at(RequestCategory::Sea), sea_defaults());
  EXPECT_EQ(configs.at(RequestCategory::Auth), sea_defaults());
  EXPECT_EQ(configs.at(RequestCategory::Morvelkast), (RetryConfig{1s, 60s, 20s, 0, std::nullopt}));
  EXPECT_EQ(configs.at(RequestCategory::Telemetry),
            (RetryConfig{100ms, 100ms, 900s, 5, std::set<std::uint16_t>{500}}));
  // Durations print with their unit suffix, and the override set prints as a braced list of codes.
  EXPECT_EQ(configs.at(RequestCategory::Telemetry).debug_string(),
            "RetryConfig { min_wait: 100ms, max_wait: 100ms, overall_timeout: 900s, max_retries: 5, "
            "override_retryable_codes: {500} }");
}

// retry_after says whether the answer carried a Retry-After header; among these rows only
// ExecuteStatement's verdict depends on it.
TEST(RetryStatus, RulesByType) {
  struct Case {
    RequestType type;
    std::uint16_t status;
    bool retry_after;
    bool retryable;
  };
  // ExecuteStatement's 503 flips on retry_after alone, while 504 stays non-retryable even with the
  // header. For the general rules, 402, 406, 407, 417, 429 and 5xx retry, but 400, 401, 403, 404,
  // 405, 409 and 416 do not. Codes outside the usual range (100, 600) count as retryable for
  // MorvelkastDownload.
  const Case cases[] = {
      // Success and redirects are never retried.
      {RequestType::GetStatementStatus, 200, false, false},
      {RequestType::GetStatementStatus, 302, true, false},
      {RequestType::ExecuteStatement, 204, false, false},
      // Statement posts: only answers that say the statement was not taken.
      {RequestType::ExecuteStatement, 429, false, true},
      {RequestType::ExecuteStatement, 503, true, true},
      {RequestType::ExecuteStatement, 503, false, false},
      {RequestType::ExecuteStatement, 500, false, false},
      {RequestType::ExecuteStatement, 502, false, false},
      {RequestType::ExecuteStatement, 504, true, false},
      {RequestType::ExecuteStatement, 408, false, false},
      // Everything else, metadata posts included, follows the general rules.
      {RequestType::ExecuteMetadataQuery, 503, false, true},
      {RequestType::GetStatementStatus, 503, false, true},
      {RequestType::CloseSession, 408, false, true},
      {RequestType::CloseSession, 409, false, false},
      {RequestType::CreateSession, 400, false, false},
      {RequestType::CreateSession, 401, false, false},
      {RequestType::CreateSession, 402, false, true},
      {RequestType::CreateSession, 403, false, false},
      {RequestType::CreateSession, 404, false, false},
      {RequestType::CreateSession, 405, false, false},
      {RequestType::CreateSession, 406, false, true},
      {RequestType::CreateSession, 407, false, true},
      {RequestType::CreateSession, 416, false, false},
      {RequestType::CreateSession, 417, false, true},
      {RequestType::AuthTokenRequest, 429, false, true},
      {RequestType::AuthTokenRequest, 500, false, true},
      {RequestType::TelemetryExport, 504, false, true},
      {RequestType::MorvelkastDownload, 100, false, true},
      {RequestType::MorvelkastDownload, 600, false, true},
  };
  for (const Case& c : cases) {
    // A fresh strategy per row, built from the defaults, so no override set is in play here.
    auto strategy = RetryStrategy::for_request(c.type, sea_defaults());
    EXPECT_EQ(strategy.is_retryable_status(c.status, c.retry_after), c.retryable)
        << client::retry::request_type_name(c.type) << " " << c.status << " retry_after=" << c.retry_after;
  }
}

// The override set alone decides, ahead of the type's rules: 500 and 400 retry even for
// ExecuteStatement, while 503 with Retry-After and 429 do not because they are absent from the
// set.
TEST(RetryStatus, OverrideSetDecidesFirstForEveryType) {
  RetryConfig config = sea_defaults();
  config.override_retryable_codes = std::set<std::uint16_t>{500, 400};
  for (auto type : {RequestType::ExecuteStatement, RequestType::GetStatementStatus}) {
    auto strategy = RetryStrategy::for_request(type, config);
    EXPECT_TRUE(strategy.is_retryable_status(500, false));
    EXPECT_TRUE(strategy.is_retryable_status(400, false));
    EXPECT_FALSE(strategy.is_retryable_status(503, true));
    EXPECT_FALSE(strategy.is_retryable_status(429, false));
    EXPECT_FALSE(strategy.is_retryable_status(200, false));
  }
  // An empty set still replaces the rules, so nothing retries; only nullopt falls back to the
  // per-type rules.
  config.override_retryable_codes = std::set<std::uint16_t>{};
  EXPECT_FALSE(RetryStrategy::for_request(RequestType::CreateSession, config).is_retryable_status(503, false));
}

// ExecuteStatement retries only Connect failures, while the other types shown also retry Timeout
// and Request failures. Other and NameResolution failures are never retried in these rows.
TEST(RetryErrors, RulesByKindAndType) {
  struct Case {
    RequestType type;
    TransportFailure failure;
    bool retryable;
  };
  // The third initializer is the chain of inner failure texts. A Connect or Request failure whose
  // text or chain reads as a name-resolution failure is treated as non-retryable whatever its
  // kind.
  const Case cases[] = {
      {RequestType::ExecuteStatement, {FailureKind::Connect, "connection refused", {}}, true},
      {RequestType::ExecuteStatement, {FailureKind::Timeout, "timed out", {}}, false},
      {RequestType::ExecuteStatement, {FailureKind::Request, "connection reset", {}}, false},
      {RequestType::ExecuteMetadataQuery, {FailureKind::Timeout, "timed out", {}}, true},
      {RequestType::GetStatementStatus, {FailureKind::Connect, "connection refused", {}}, true},
      {RequestType::GetStatementStatus, {FailureKind::Request, "connection reset", {}}, true},
      {RequestType::GetStatementStatus, {FailureKind::Other, "too many redirects", {}}, false},
      {RequestType::GetStatementStatus, {FailureKind::NameResolution, "Could not resolve host: x", {}}, false},
      {RequestType::ExecuteStatement, {FailureKind::NameResolution, "Could not resolve host: x", {}}, false},
      // Name-resolution texts anywhere in the chain, in any case.
      {RequestType::GetStatementStatus, {FailureKind::Connect, "connect failed", {"outer", "NodeName nor servname provided"}}, false},
      {RequestType::ExecuteStatement, {FailureKind::Connect, "lookup: NXDOMAIN", {}}, false},
      {RequestType::CreateSession, {FailureKind::Request, "x", {"Name or service not known"}}, false},
      {RequestType::CreateSession, {FailureKind::Request, "x", {"no such host"}}, false},
      {RequestType::CreateSession, {FailureKind::Request, "x", {"Non-existent domain"}}, false},
  };
  for (const Case& c : cases) {
    auto strategy = RetryStrategy::for_request(c.type, sea_defaults());
    EXPECT_EQ(strategy.is_retryable_error(c.failure), c.retryable)
        << client::retry::request_type_name(c.type) << " " << c.failure.text;
  }
}

// Every expected value is the number of seconds from now until the parsed moment.
TEST(RetryAfter, ParsesSecondsAndDates) {
  const auto now = date::sys_days{date::year{2024} / 3 / 1} + 12h;  // Fri, 01 Mar 2024 12:00:00 GMT
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  };
  // Seconds may carry surrounding whitespace and a leading '+'. The largest uint64 parses, but one
  // more overflows to nullopt. A sign alone, a negative value, a fraction, an empty text or a word
  // all give nullopt.
  const Case cases[] = {
      {"3", 3},
      {" 120\t", 120},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Fri, 01 Mar 2024 12:00:30 GMT", 30},
      {"01 Mar 2024 12:01:00 +0000", 60},
      {"Fri, 1 Mar 2024 07:00:10 -0500", 10},
      {"Fri, 01 Mar 2024 13:00 +0100", 0},
      {"Fri, 01 Mar 2024 12:00:05 UT", 5},
      {"Fri, 01 Mar 2024 04:00:05 PST", 5},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 0},  // past
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799 - 1'709'294'400},
      {"Mon, 01 Mar 2024 12:00:30 GMT", std::nullopt},  // wrong weekday
      {"Fri, 31 Feb 2024 12:00:30 GMT", std::nullopt},
      {"Fri, 01 Mar 2024 25:00:30 GMT", std::nullopt},
      {"Fri, 01 Mar 2024 12:00:30 XYZ", std::nullopt},
      {"2024-03-01T12:00:30Z", std::nullopt},
  };
  // Zones are applied before subtracting now. For example, 07:00:10 at -0500 is 12:00:10 UTC, 10 s
  // away; 13:00 at +0100 with no seconds is 12:00 UTC, 0 s; 04:00:05 PST (-0800) is 12:00:05, 5 s.
  // A wrong weekday, an impossible day or hour, an unknown zone or an ISO form gives nullopt.
  for (const Case& c : cases) EXPECT_EQ(client::retry::parse_retry_after(c.text, now), c.seconds) << c.text;
}

// jitter_for returns whole milliseconds. The window is 5 % to 25 % of the base with a 50 ms floor,
// and it is at least 1 ms wide. Worked: 10 s gives 500 to 2500 ms. For 0 and 100 ms, 5 % is below
// the floor, so both give 50 to 51 ms.
TEST(RetryBackoff, JitterBounds) {
  struct Case {
    std::chrono::nanoseconds base;
    std::chrono::milliseconds low, high;
  };
  const Case cases[] = {{0ms, 50ms, 51ms}, {100ms, 50ms, 51ms}, {1000ms, 50ms, 250ms}, {10s, 500ms, 2500ms}};
  for (const Case& c : cases) {
    // seen_low starts at the maximum so that the first sample replaces it. 2000 draws only check
    // that the observed extremes stay inside the window.
    std::chrono::milliseconds seen_low = std::chrono::milliseconds::max(), seen_high{0};
    for (int i = 0; i < 2000; ++i) {
      auto jitter = client::retry::jitter_for(c.base);
      seen_low = std::min(seen_low, jitter);
      seen_high = std::max(seen_high, jitter);
    }
    EXPECT_GE(seen_low, c.low);
    EXPECT_LE(seen_high, c.high);
  }
}

// The wait minus its jitter, checked against the jitter's own bounds.
void expect_backoff(const RetryConfig& config, std::uint32_t attempt, std::optional<std::string_view> retry_after,
                    std::chrono::nanoseconds base) {
  // Truncating to whole milliseconds matches the millisecond result of jitter_for.
  auto b = std::chrono::duration_cast<std::chrono::milliseconds>(base).count();
  // Worked: a 2 s base gives b=2000, low 100 and high 500 ms. A 100 ms base gives 5, raised to 50,
  // and 25, raised to 51. For the 200-year base, b*25 is still far below int64's limit.
  auto low = std::max<std::int64_t>(b * 5 / 100, 50);
  auto high = std::max<std::int64_t>(b * 25 / 100, low + 1);
  // Fifty draws because the jitter is random; every one must land in base plus [low, high].
  for (int i = 0; i < 50; ++i) {
    auto wait = client::retry::calculate_backoff(config, attempt, retry_after);
    EXPECT_GE(wait, base + std::chrono::milliseconds(low)) << "attempt " << attempt;
    EXPECT_LE(wait, base + std::chrono::milliseconds(high)) << "attempt " << attempt;
  }
}

// Without Retry-After, the base is min_wait × 2^attempt capped at max_wait. Attempt 1 gives 2 s,
// attempt 5 gives 32 s, and attempt 6 would give 64 s, which is capped to 60 s.
TEST(RetryBackoff, ExponentialCappedAndRetryAfterClamped) {
  const RetryConfig config = sea_defaults();
  expect_backoff(config, 1, std::nullopt, 2s);
  expect_backoff(config, 2, std::nullopt, 4s);
  expect_backoff(config, 5, std::nullopt, 32s);
  expect_backoff(config, 6, std::nullopt, 60s);
  expect_backoff(config, 40, std::nullopt, 60s);  // 2^n replaced, no overflow
  // A readable Retry-After replaces the exponential base and is clamped to [min_wait, max_wait].
  // "120" becomes 60 s, "0" becomes 1 s, and the uint64 maximum in seconds becomes 60 s.
  expect_backoff(config, 1, "3", 3s);
  expect_backoff(config, 1, "120", 60s);
  expect_backoff(config, 1, "0", 1s);
  expect_backoff(config, 1, "18446744073709551615", 60s);
  expect_backoff(config, 3, "Thu, 01 Jan 1970 00:00:00 GMT", 1s);  // a past date waits min_wait
  expect_backoff(config, 3, "Fri, 31 Dec 9999 23:59:59 GMT", 60s);  // beyond any duration: the cap
  expect_backoff(config, 3, "whenever", 8s);                       // ignored: exponential
  // A cap below the minimum is raised to it.
  expect_backoff(RetryConfig{2s, 1s, 900s, 5, std::nullopt}, 3, std::nullopt, 2s);
  // Telemetry's equal waits: 100 ms becomes 150 to 151 ms.
  expect_backoff(RetryConfig{100ms, 100ms, 5s, 3, std::nullopt}, 2, std::nullopt, 100ms);
  // An enormous minimum counts as infinitely long, then capped.
  expect_backoff(RetryConfig{std::chrono::hours(24 * 365 * 200), std::chrono::hours(24 * 365 * 200), 1s, 1,
                             std::nullopt},
                 20, std::nullopt, std::chrono::hours(24 * 365 * 200));
}

}  // namespace
