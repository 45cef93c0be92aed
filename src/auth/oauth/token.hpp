#pragma once
// The OAuth access token every OAuth provider keeps, with its freshness rules
// and the JSON form the token cache stores.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/reader.hpp"
#include "util/json/writer.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace auth::oauth::token {

using UtcTime = util::time::UtcTime;
// Source of the current UTC time; tests inject their own.
using UtcClock = std::function<UtcTime()>;

UtcTime utc_now();

// A token is expired with fewer than this many whole seconds left.
inline constexpr std::int64_t kExpirySkewSeconds = 40;
// Upper bound of the stale threshold.
inline constexpr std::int64_t kMaxStaleThresholdSeconds = 1200;

struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  UtcTime expires_at{};
  std::vector<std::string> scopes;
  std::int64_t stale_threshold_seconds = 0;

  // Expires `lifetime_seconds` after `now`; stale below min(lifetime / 2, 1200)
  // seconds left. An expiry beyond a century either way is clamped to it.
  static OAuthToken new_(std::string access_token, std::string token_type, std::int64_t lifetime_seconds,
                         std::optional<std::string> refresh_token, std::vector<std::string> scopes,
                         UtcTime now = utc_now());

  // Whole seconds left until `expires_at`, truncated toward zero.
  std::int64_t remaining_seconds(UtcTime now = utc_now()) const;
  bool is_expired(UtcTime now = utc_now()) const;
  // Below the stale threshold; callers test expiry first.
  bool is_stale(UtcTime now = utc_now()) const;

  // "OAuthToken { access_token: ..., ... }" with both tokens redacted.
  std::string debug_string() const;

  // Compact JSON, keys in field order; "refresh_token" left out when absent.
  std::string to_json() const;
  // The members of to_json() written into an object the caller has begun.
  void write_members(util::json::Writer& writer) const;
  // Reads the JSON form; "expires_at" may carry any offset.
  static Result<OAuthToken> from_json(std::string_view text);

  bool operator==(const OAuthToken&) const = default;
};

}  // namespace auth::oauth::token

template <>
struct util::json::FromJson<auth::oauth::token::OAuthToken> {
  static Parsed<auth::oauth::token::OAuthToken> read(const Value& value);
};
