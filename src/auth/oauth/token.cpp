/*
 * Implements the OAuth token's construction, freshness checks, redacted debug text and JSON round
 * trip. new_ derives expires_at and the stale threshold from a lifetime. remaining_seconds turns
 * the gap to expires_at into whole seconds, and is_expired and is_stale compare that count with
 * kExpirySkewSeconds and the stored threshold. to_json writes through write_members, and from_json
 * reads back through the FromJson specialization at the end, which parses expires_at via the local
 * ExpiresAt wrapper as an RFC 3339 date-time.
 */
#include "auth/oauth/token.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/json/writer.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace auth::oauth::token {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A century either way keeps every expiry inside the nanosecond time range.
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 31'556'952;

// The "expires_at" member as it is read.
struct ExpiresAt {
  UtcTime time{};
};

// Gives ["a", "b"] with each item debug-quoted; an empty vector gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += util::text::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

}  // namespace auth::oauth::token

template <>
struct util::json::FromJson<auth::oauth::token::ExpiresAt> {
  // A non-string value fails with the string reader's own error; a string that is not RFC 3339
  // fails with an error that describes the value.
  static Parsed<auth::oauth::token::ExpiresAt> read(const Value& value) {
    auto text = FromJson<std::string>::read(value);
    if (!text) return std::unexpected(std::move(text).error());
    auto time = util::time::parse_rfc3339(*text);
    if (!time)
      return std::unexpected(
          error_after(value, fmt::format("invalid value: {}, expected an RFC 3339 date-time", describe(value))));
    // Only the UTC instant is kept and the written offset is dropped, so "…T12:00:00+02:00" and
    // "…T10:00:00Z" read as equal.
    return auth::oauth::token::ExpiresAt{time->utc};
  }
};

namespace auth::oauth::token {

UtcTime utc_now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

OAuthToken OAuthToken::new_(std::string access_token, std::string token_type, std::int64_t lifetime_seconds,
                            std::optional<std::string> refresh_token, std::vector<std::string> scopes,
                            UtcTime now) {
  // The clamp bounds only expires_at; the threshold below uses the unclamped lifetime_seconds, so
  // 3600 gives min(1800, 1200) = 1200 and 600 gives 300.
  std::int64_t lifetime = std::clamp(lifetime_seconds, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  return OAuthToken{
      .access_token = std::move(access_token),
      .token_type = std::move(token_type),
      .refresh_token = std::move(refresh_token),
      .expires_at = now + seconds(lifetime),
      .scopes = std::move(scopes),
      .stale_threshold_seconds = std::min(lifetime_seconds / 2, kMaxStaleThresholdSeconds),
  };
}

std::int64_t OAuthToken::remaining_seconds(UtcTime now) const {
  // The instants apart in whole seconds and nanoseconds: between the clock's
  // two ends the difference does not fit in nanoseconds.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Raw nanosecond counts since the epoch, split below into seconds and sub-second remainders so
  // that no subtraction overflows.
  const std::int64_t to = expires_at.time_since_epoch().count(), from = now.time_since_epoch().count();
  std::int64_t whole = to / kNanosPerSecond - from / kNanosPerSecond;
  const std::int64_t nanos = to % kNanosPerSecond - from % kNanosPerSecond;  // within +-2 s
  whole += nanos / kNanosPerSecond;
  const std::int64_t rest = nanos % kNanosPerSecond;
  // Truncated toward zero, as whole + rest / 10^9 is.
  if (whole > 0 && rest < 0) return whole - 1;
  if (whole < 0 && rest > 0) return whole + 1;
  return whole;
}

// With the 40 s skew, a token with exactly 40 s left is not expired and one with 39 s left is.
bool OAuthToken::is_expired(UtcTime now) const { return remaining_seconds(now) < kExpirySkewSeconds; }

// A token made by new_ with lifetime 3600 turns stale once fewer than 1200 s remain, 2400 s after
// it was made.
bool OAuthToken::is_stale(UtcTime now) const { return remaining_seconds(now) < stale_threshold_seconds; }

std::string OAuthToken::debug_string() const {
  // The access token is never printed, and the refresh token's value is replaced by the redaction
  // marker whenever one is present.
  return fmt::format(
      "OAuthToken {{ access_token: \"[REDACTED]\", token_type: {}, refresh_token: {}, expires_at: {}, "
      "scopes: {}, stale_threshold_seconds: {} }}",
      util::text::debug_quote(token_type), util::text::debug_optional(refresh_token, [](const auto&) { return "\"[REDACTED]\""; }),
      util::time::format_rfc3339(expires_at), quoted_list(scopes), stale_threshold_seconds);
}

std::string OAuthToken::to_json() const {
  util::json::Writer w;
  w.begin_object();
  write_members(w);
  w.end_object();
  return w.take();
}

// expires_at is written as RFC 3339 and scopes always as an array, even an empty one, so from_json
// reads back what this writes.
void OAuthToken::write_members(util::json::Writer& w) const {
  w.member("access_token", access_token)
      .member("token_type", token_type)
      .member_if("refresh_token", refresh_token)
      .member("expires_at", util::time::format_rfc3339(expires_at));
  w.key("scopes").begin_array();
  for (const auto& scope : scopes) w.value(scope);
  w.end_array().member("stale_threshold_seconds", stale_threshold_seconds);
}

// Both JSON syntax errors and record errors from the reader come back as the Result's error.
Result<OAuthToken> OAuthToken::from_json(std::string_view text) { return util::json::read<OAuthToken>(text); }

}  // namespace auth::oauth::token

util::json::Parsed<auth::oauth::token::OAuthToken> util::json::FromJson<auth::oauth::token::OAuthToken>::read(
    const Value& value) {
  using auth::oauth::token::ExpiresAt;
  RecordReader r(value, "OAuthToken",
                 {"access_token", "token_type", "refresh_token", "expires_at", "scopes", "stale_threshold_seconds"});
  auth::oauth::token::OAuthToken token;
  token.access_token = r.required<std::string>("access_token");
  token.token_type = r.required<std::string>("token_type");
  // An absent refresh_token stays absent, matching to_json, which leaves the key out; a missing
  // scopes array reads as empty.
  token.refresh_token = r.optional<std::string>("refresh_token");
  token.expires_at = r.required<ExpiresAt>("expires_at").time;
  token.scopes = r.with_default<std::vector<std::string>>("scopes", {});
  // The threshold is required and taken as stored, never recomputed from the lifetime.
  token.stale_threshold_seconds = r.required<std::int64_t>("stale_threshold_seconds");
  return r.finish(std::move(token));
}
