/*
 * Maps request types to names and retry categories, builds one retry configuration per category,
 * and decides whether and when a call is retried. build_retry_configs lays each category's
 * overrides over a copy of the global configuration. RetryStrategy::for_request then keeps the
 * override status set and whether the request is an ExecuteStatement. Its two predicates judge an
 * HTTP status or a transport failure by those two facts. calculate_backoff turns a configuration,
 * the attempt count and an optional Retry-After value into a wait. The wait is the header's value
 * clamped to [min_wait, cap], or else min_wait doubled per attempt up to the cap, plus random
 * jitter drawn from a per-thread generator.
 */
#include "client/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.hpp"
#include "util/static_tls.hpp"
#include "util/time.hpp"

namespace client::retry {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string_view request_type_name(RequestType type) {
  switch (type) {
    case RequestType::CreateSession: return "CreateSession";
    case RequestType::CloseSession: return "CloseSession";
    case RequestType::ExecuteStatement: return "ExecuteStatement";
    case RequestType::ExecuteMetadataQuery: return "ExecuteMetadataQuery";
    case RequestType::GetStatementStatus: return "GetStatementStatus";
    case RequestType::CancelStatement: return "CancelStatement";
    case RequestType::CloseStatement: return "CloseStatement";
    case RequestType::GetResultChunks: return "GetResultChunks";
    case RequestType::TelemetryExport: return "TelemetryExport";
    case RequestType::MorvelkastDownload: return "MorvelkastDownload";
    case RequestType::AuthTokenRequest: return "AuthTokenRequest";
    case RequestType::AuthDiscovery: return "AuthDiscovery";
  }
  // Reached only for a value outside the listed enumerators, which then shows as the first name.
  return "CreateSession";
}

std::string_view request_category_name(RequestCategory category) {
  switch (category) {
    case RequestCategory::Sea: return "Sea";
    case RequestCategory::Morvelkast: return "Morvelkast";
    case RequestCategory::Auth: return "Auth";
    case RequestCategory::Telemetry: return "Telemetry";
  }
  // Reached only for a value outside the four listed categories, which then shows as "Sea".
  return "Sea";
}

// Every type not named here follows the Sea configuration, including every session, statement,
// status, cancel, close and chunk request.
RequestCategory category_of(RequestType type) {
  switch (type) {
    case RequestType::TelemetryExport: return RequestCategory::Telemetry;
    case RequestType::MorvelkastDownload: return RequestCategory::Morvelkast;
    case RequestType::AuthTokenRequest:
    case RequestType::AuthDiscovery: return RequestCategory::Auth;
    default: return RequestCategory::Sea;
  }
}

std::string RetryConfig::debug_string() const {
  std::string codes = "none";
  // With codes {429, 503} the field prints as "{429, 503}"; an absent set keeps "none".
  if (override_retryable_codes) codes = fmt::format("{{{}}}", fmt::join(*override_retryable_codes, ", "));
  return fmt::format(
      "RetryConfig {{ min_wait: {}, max_wait: {}, overall_timeout: {}, max_retries: {}, "
      "override_retryable_codes: {} }}",
      util::text::debug_duration(min_wait), util::text::debug_duration(max_wait),
      util::text::debug_duration(overall_timeout), max_retries, codes);
}

RetryConfigs build_retry_configs(const RetryConfig& global,
                                 const std::map<RequestCategory, RetryConfigOverrides>& overrides) {
  RetryConfigs configs;
  // Each of the four categories gets an entry whether or not it has overrides, so a lookup by any
  // category finds one.
  for (auto category : {RequestCategory::Sea, RequestCategory::Morvelkast, RequestCategory::Auth,
                        RequestCategory::Telemetry}) {
    // Starting from a full copy of the global configuration means any field the override leaves
    // empty keeps its global value.
    RetryConfig config = global;
    if (auto found = overrides.find(category); found != overrides.end()) {
      const RetryConfigOverrides& o = found->second;
      if (o.min_wait) config.min_wait = *o.min_wait;
      if (o.max_wait) config.max_wait = *o.max_wait;
      if (o.overall_timeout) config.overall_timeout = *o.overall_timeout;
      if (o.max_retries) config.max_retries = *o.max_retries;
      // A present override set replaces the global set whole rather than merging with it. A
      // present but empty set then makes no status retryable, because is_retryable_status answers
      // by membership alone.
      if (o.override_retryable_codes) config.override_retryable_codes = o.override_retryable_codes;
    }
    configs.emplace(category, std::move(config));
  }
  return configs;
}

RetryStrategy RetryStrategy::for_request(RequestType type, const RetryConfig& config) {
  RetryStrategy strategy;
  // The set is copied into the strategy, so the strategy does not refer back to config once built.
  strategy.override_codes_ = config.override_retryable_codes;
  strategy.is_execute_statement_ = type == RequestType::ExecuteStatement;
  return strategy;
}

bool RetryStrategy::is_retryable_status(std::uint16_t status, bool has_retry_after) const {
  // Success and redirect statuses are never retried, even when an override set lists them, because
  // this check comes first.
  if (status >= 200 && status <= 399) return false;
  if (override_codes_) return override_codes_->contains(status);
  // A repeated statement post may run the statement twice: only statuses that
  // say it was not accepted are retried.
  if (is_execute_statement_) return status == 429 || (status == 503 && has_retry_after);
  // Outside ExecuteStatement, 400, 401, 403, 404, 405 and 409 through 416 are final. Any other
  // status outside 200..399 is retried, for example 408, 429, 500 or 503.
  switch (status) {
    case 400: case 401: case 403: case 404: case 405: return false;
    default: return !(status >= 409 && status <= 416);
  }
}

namespace {

// The search is a case-insensitive substring match against resolver messages. This lets a failure
// that was given another kind but was caused by an unknown host still count as a name-resolution
// failure.
bool mentions_name_resolution(std::string_view text) {
  static constexpr std::array<std::string_view, 5> markers = {
      "name or service not known", "nodename nor servname", "no such host", "non-existent domain", "nxdomain"};
  std::string lower = util::text::to_ascii_lower(text);
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

}  // namespace

bool RetryStrategy::is_retryable_error(const TransportFailure& failure) const {
  // Name-resolution failures are final whatever else is true: they are caught by kind, by the
  // top-level text, or by any cause text below.
  if (failure.kind == FailureKind::NameResolution || mentions_name_resolution(failure.text)) return false;
  if (std::any_of(failure.causes.begin(), failure.causes.end(), mentions_name_resolution)) return false;
  // Only a Connect failure happens before any byte of the request is sent. So only Connect is
  // retried for a statement post, where a resend of a received request could run the statement
  // twice.
  if (is_execute_statement_) return failure.kind == FailureKind::Connect;
  // Other is never retried, for any request type.
  return failure.kind == FailureKind::Connect || failure.kind == FailureKind::Timeout ||
         failure.kind == FailureKind::Request;
}

namespace {

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  // An optional leading '+' is dropped, and then only digits are accepted. For example, "+120"
  // gives 120, while "12a", "+" and "" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit run too long for 64 bits makes from_chars report an error, and the value is rejected
  // rather than wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Small: every thread's copy is in its static block of thread-local storage.
KERNEL_STATIC_TLS thread_local std::minstd_rand jitter_generator{std::random_device{}()};

}  // namespace

// Whitespace is trimmed first. Then delta-seconds are tried, and a date only when the text is not
// a plain number.
std::optional<std::uint64_t> parse_retry_after(std::string_view text, std::chrono::system_clock::time_point now) {
  text = util::text::trim_unicode(text);
  if (auto seconds = parse_seconds(text)) return seconds;
  auto when = util::time::parse_rfc2822(text);
  if (!when) return std::nullopt;
  // In whole seconds: a far date minus `now` overflows a nanosecond count.
  auto ahead = (*when - std::chrono::floor<std::chrono::seconds>(now)).count();
  // A date already past, or equal to now, gives 0 rather than a negative wait.
  return ahead > 0 ? static_cast<std::uint64_t>(ahead) : 0;
}

// Worked example: a base of 2 s gives b = 2000, low = max(100, 50) = 100 and high = max(500, 101)
// = 500, so the jitter is 100..500 ms. A base of 0 gives low 50 and high 51.
milliseconds jitter_for(nanoseconds base) {
  auto b = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(base).count());
  std::uint64_t low = std::max<std::uint64_t>(b * 5 / 100, 50);
  // high is at least low + 1, so the uniform distribution's range is never empty or inverted for
  // small bases.
  std::uint64_t high = std::max<std::uint64_t>(b * 25 / 100, low + 1);
  std::uniform_int_distribution<std::uint64_t> draw(low, high);
  return milliseconds(static_cast<milliseconds::rep>(draw(jitter_generator)));
}

nanoseconds calculate_backoff(const RetryConfig& config, std::uint32_t attempt,
                              std::optional<std::string_view> retry_after) {
  // A negative min_wait counts as zero, and a max_wait below min_wait is raised to it, so cap >=
  // min_wait >= 0 holds below.
  const nanoseconds min_wait = std::max(config.min_wait, nanoseconds::zero());
  const nanoseconds cap = std::max(min_wait, config.max_wait);
  std::optional<nanoseconds> base;
  if (retry_after) {
    if (auto seconds = parse_retry_after(*retry_after, std::chrono::system_clock::now())) {
      // Compare in seconds first: the value may not fit a duration.
      auto cap_seconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(cap).count());
      nanoseconds asked = *seconds >= cap_seconds ? cap : nanoseconds(std::chrono::seconds(*seconds));
      // A header asking for less than min_wait still waits min_wait. With min 1 s and cap 60 s,
      // "120" gives 60 s, "30" gives 30 s and "0" gives 1 s.
      base = std::clamp(asked, min_wait, cap);
    }
  }
  // Without a usable header, the wait is min_wait * 2^attempt, capped. With min 1 s, attempt 3
  // gives 8 s, and with a cap of 5 s it gives 5 s.
  if (!base) {
    // From attempt 32 on, the factor stays at 2^32 - 1, so the shift never reaches the bit width
    // of the type.
    const std::int64_t factor = attempt >= 32 ? 4294967295LL : (std::int64_t{1} << attempt);
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The product is checked against the int64 maximum by division before multiplying; a product
    // that would overflow takes the cap instead.
    bool overflows = min_wait.count() > 0 && min_wait.count() > max / factor;
    base = overflows ? cap : std::min(nanoseconds(min_wait.count() * factor), cap);
  }
  nanoseconds jitter = jitter_for(*base);
  // When adding the jitter would pass the largest count, the wait saturates at nanoseconds::max()
  // instead of wrapping.
  if (base->count() > std::numeric_limits<std::int64_t>::max() - jitter.count()) return nanoseconds::max();
  return *base + jitter;
}

}  // namespace client::retry
