#include "auth/oauth/token.hpp"

#include <algorithm>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "util/json/writer.hpp"
#include "util/text.hpp"

namespace auth::oauth::token {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A century either way keeps every expiry inside the nanosecond time range.
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 31'556'952;

// "2026-01-31T12:00:00Z"; a fraction with 3, 6 or 9 digits, the fewest that hold it.
std::string format_rfc3339(UtcTime time) {
  auto day = std::chrono::floor<date::days>(time);
  date::year_month_day ymd(day);
  date::hh_mm_ss<nanoseconds> tod(time - day);
  auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                         tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto fraction = tod.subseconds().count();
  if (fraction % 1'000'000 == 0) {
    if (fraction != 0) out += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    out += fmt::format(".{:06}", fraction / 1'000);
  } else {
    out += fmt::format(".{:09}", fraction);
  }
  out += 'Z';
  return out;
}

// Reads `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view choices) {
  if (pos >= text.size() || choices.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// RFC 3339 date-time with any offset, converted to UTC. Fraction digits beyond
// nanoseconds are dropped.
std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, "-") || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, "-") || !read_digits(text, pos, 2, day) || !expect(text, pos, "Tt") ||
      !read_digits(text, pos, 2, hour) || !expect(text, pos, ":") || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ":") || !read_digits(text, pos, 2, second))
    return std::nullopt;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t d = digits; d < 9; ++d) fraction *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (expect(text, pos, "Zz")) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hour = 0, offset_minute = 0;
    if (!read_digits(text, pos, 2, offset_hour) || !expect(text, pos, ":") ||
        !read_digits(text, pos, 2, offset_minute) || offset_hour > 23 || offset_minute > 59)
      return std::nullopt;
    offset_seconds = sign * (offset_hour * 3600LL + offset_minute * 60LL);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t total = date::sys_days(ymd).time_since_epoch().count() * 86'400LL + hour * 3600LL +
                       minute * 60LL + second - offset_seconds;
  // Outside the nanosecond range of UtcTime.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (total > limit || total < -limit) return std::nullopt;
  return UtcTime(seconds(total)) + nanoseconds(fraction);
}

// The "expires_at" member as it is read.
struct ExpiresAt {
  UtcTime time{};
};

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
  static Parsed<auth::oauth::token::ExpiresAt> read(const Value& value) {
    auto text = FromJson<std::string>::read(value);
    if (!text) return std::unexpected(std::move(text).error());
    auto time = auth::oauth::token::parse_rfc3339(*text);
    if (!time)
      return std::unexpected(
          error_after(value, fmt::format("invalid value: {}, expected an RFC 3339 date-time", describe(value))));
    return auth::oauth::token::ExpiresAt{*time};
  }
};

namespace auth::oauth::token {

UtcTime utc_now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

OAuthToken OAuthToken::new_(std::string access_token, std::string token_type, std::int64_t lifetime_seconds,
                            std::optional<std::string> refresh_token, std::vector<std::string> scopes,
                            UtcTime now) {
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
  return std::chrono::duration_cast<seconds>(expires_at - now).count();
}

bool OAuthToken::is_expired(UtcTime now) const { return remaining_seconds(now) < kExpirySkewSeconds; }

bool OAuthToken::is_stale(UtcTime now) const { return remaining_seconds(now) < stale_threshold_seconds; }

std::string OAuthToken::debug_string() const {
  return fmt::format(
      "OAuthToken {{ access_token: \"[REDACTED]\", token_type: {}, refresh_token: {}, expires_at: {}, "
      "scopes: {}, stale_threshold_seconds: {} }}",
      util::text::debug_quote(token_type), refresh_token ? "Some(\"[REDACTED]\")" : "None",
      format_rfc3339(expires_at), quoted_list(scopes), stale_threshold_seconds);
}

std::string OAuthToken::to_json() const {
  util::json::Writer w;
  w.begin_object()
      .member("access_token", access_token)
      .member("token_type", token_type)
      .member_if("refresh_token", refresh_token)
      .member("expires_at", format_rfc3339(expires_at));
  w.key("scopes").begin_array();
  for (const auto& scope : scopes) w.value(scope);
  w.end_array().member("stale_threshold_seconds", stale_threshold_seconds).end_object();
  return w.take();
}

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
  token.refresh_token = r.optional<std::string>("refresh_token");
  token.expires_at = r.required<ExpiresAt>("expires_at").time;
  token.scopes = r.with_default<std::vector<std::string>>("scopes", {});
  token.stale_threshold_seconds = r.required<std::int64_t>("stale_threshold_seconds");
  return r.finish(std::move(token));
}
