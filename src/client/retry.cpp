#include "client/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>

#include <date/date.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.hpp"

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
  return "CreateSession";
}

std::string_view request_category_name(RequestCategory category) {
  switch (category) {
    case RequestCategory::Sea: return "Sea";
    case RequestCategory::Morvelkast: return "Morvelkast";
    case RequestCategory::Auth: return "Auth";
    case RequestCategory::Telemetry: return "Telemetry";
  }
  return "Sea";
}

RequestCategory category_of(RequestType type) {
  switch (type) {
    case RequestType::TelemetryExport: return RequestCategory::Telemetry;
    case RequestType::MorvelkastDownload: return RequestCategory::Morvelkast;
    case RequestType::AuthTokenRequest:
    case RequestType::AuthDiscovery: return RequestCategory::Auth;
    default: return RequestCategory::Sea;
  }
}

std::string duration_text(nanoseconds duration) {
  auto n = duration.count();
  if (n % 1'000'000'000 == 0) return fmt::format("{}s", n / 1'000'000'000);
  if (n % 1'000'000 == 0) return fmt::format("{}ms", n / 1'000'000);
  if (n % 1'000 == 0) return fmt::format("{}us", n / 1'000);
  return fmt::format("{}ns", n);
}

std::string RetryConfig::debug_string() const {
  std::string codes = "none";
  if (override_retryable_codes) codes = fmt::format("{{{}}}", fmt::join(*override_retryable_codes, ", "));
  return fmt::format(
      "RetryConfig {{ min_wait: {}, max_wait: {}, overall_timeout: {}, max_retries: {}, "
      "override_retryable_codes: {} }}",
      duration_text(min_wait), duration_text(max_wait), duration_text(overall_timeout), max_retries, codes);
}

RetryConfigs build_retry_configs(const RetryConfig& global,
                                 const std::map<RequestCategory, RetryConfigOverrides>& overrides) {
  RetryConfigs configs;
  for (auto category : {RequestCategory::Sea, RequestCategory::Morvelkast, RequestCategory::Auth,
                        RequestCategory::Telemetry}) {
    RetryConfig config = global;
    if (auto found = overrides.find(category); found != overrides.end()) {
      const RetryConfigOverrides& o = found->second;
      if (o.min_wait) config.min_wait = *o.min_wait;
      if (o.max_wait) config.max_wait = *o.max_wait;
      if (o.overall_timeout) config.overall_timeout = *o.overall_timeout;
      if (o.max_retries) config.max_retries = *o.max_retries;
      if (o.override_retryable_codes) config.override_retryable_codes = o.override_retryable_codes;
    }
    configs.emplace(category, std::move(config));
  }
  return configs;
}

RetryStrategy RetryStrategy::for_request(RequestType type, const RetryConfig& config) {
  RetryStrategy strategy;
  strategy.override_codes_ = config.override_retryable_codes;
  strategy.is_execute_statement_ = type == RequestType::ExecuteStatement;
  return strategy;
}

bool RetryStrategy::is_retryable_status(std::uint16_t status, bool has_retry_after) const {
  if (status >= 200 && status <= 399) return false;
  if (override_codes_) return override_codes_->contains(status);
  // A repeated statement post may run the statement twice: only statuses that
  // say it was not accepted are retried.
  if (is_execute_statement_) return status == 429 || (status == 503 && has_retry_after);
  switch (status) {
    case 400: case 401: case 403: case 404: case 405: return false;
    default: return !(status >= 409 && status <= 416);
  }
}

namespace {

bool mentions_name_resolution(std::string_view text) {
  static constexpr std::array<std::string_view, 5> markers = {
      "name or service not known", "nodename nor servname", "no such host", "non-existent domain", "nxdomain"};
  std::string lower = util::text::to_ascii_lower(text);
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

}  // namespace

bool RetryStrategy::is_retryable_error(const TransportFailure& failure) const {
  if (failure.kind == FailureKind::NameResolution || mentions_name_resolution(failure.text)) return false;
  if (std::any_of(failure.causes.begin(), failure.causes.end(), mentions_name_resolution)) return false;
  if (is_execute_statement_) return failure.kind == FailureKind::Connect;
  return failure.kind == FailureKind::Connect || failure.kind == FailureKind::Timeout ||
         failure.kind == FailureKind::Request;
}

namespace {

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at spaces and tabs; commas and colons stay inside the tokens.
std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::optional<int> parse_digits(std::string_view text, std::size_t min_len, std::size_t max_len) {
  if (text.size() < min_len || text.size() > max_len) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<int> index_of(std::string_view name, const std::array<std::string_view, 12>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (util::text::equals_ignore_ascii_case(name, names[i])) return static_cast<int>(i);
  return std::nullopt;
}

// Offset from UTC in minutes.
std::optional<int> parse_zone(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto hh = parse_digits(zone.substr(1, 2), 2, 2);
    auto mm = parse_digits(zone.substr(3, 2), 2, 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    int minutes = *hh * 60 + *mm;
    return zone[0] == '-' ? -minutes : minutes;
  }
  struct Named { std::string_view name; int hours; };
  static constexpr std::array<Named, 11> named = {{{"UT", 0}, {"GMT", 0}, {"Z", 0}, {"EST", -5}, {"EDT", -4},
                                                   {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                                   {"PST", -8}, {"PDT", -7}}};
  for (const Named& n : named)
    if (util::text::equals_ignore_ascii_case(zone, n.name)) return n.hours * 60;
  // Military zones carry no reliable meaning: read as UTC.
  if (zone.size() == 1 && ((zone[0] >= 'A' && zone[0] <= 'I') || (zone[0] >= 'K' && zone[0] <= 'Z') ||
                           (zone[0] >= 'a' && zone[0] <= 'i') || (zone[0] >= 'k' && zone[0] <= 'z')))
    return 0;
  return std::nullopt;
}

// "[Day,] DD Mon YYYY HH:MM[:SS] ZONE"
std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri",
                                                                "Sat", "", "", "", "", ""};
  auto tokens = split_blank(text);
  std::optional<int> weekday;
  if (!tokens.empty() && tokens.front().size() == 4 && tokens.front().back() == ',') {
    weekday = index_of(tokens.front().substr(0, 3), weekdays);
    if (!weekday) return std::nullopt;
    tokens.erase(tokens.begin());
  }
  if (tokens.size() != 5) return std::nullopt;
  auto day = parse_digits(tokens[0], 1, 2);
  auto month = index_of(tokens[1], months);
  auto year = parse_digits(tokens[2], 2, 4);
  auto zone = parse_zone(tokens[4]);
  if (!day || !month || !year || !zone) return std::nullopt;
  if (tokens[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  else if (tokens[2].size() == 3) *year += 1900;

  std::string_view clock = tokens[3];
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  auto hour = parse_digits(clock.substr(0, 2), 2, 2);
  auto minute = parse_digits(clock.substr(3, 2), 2, 2);
  std::optional<int> second = 0;
  if (clock[2] != ':') return std::nullopt;
  if (clock.size() == 8) {
    if (clock[5] != ':') return std::nullopt;
    second = parse_digits(clock.substr(6, 2), 2, 2);
  }
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month + 1)},
                           date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;
  date::sys_days days{ymd};
  if (weekday && date::weekday{days}.c_encoding() != static_cast<unsigned>(*weekday)) return std::nullopt;
  return std::chrono::sys_seconds{days.time_since_epoch()} + std::chrono::hours{*hour} +
         std::chrono::minutes{*minute} + std::chrono::seconds{*second} - std::chrono::minutes{*zone};
}

thread_local std::mt19937_64 jitter_generator{std::random_device{}()};

}  // namespace

std::optional<std::uint64_t> parse_retry_after(std::string_view text, std::chrono::system_clock::time_point now) {
  text = util::text::trim_unicode(text);
  if (auto seconds = parse_seconds(text)) return seconds;
  auto when = parse_rfc2822(text);
  if (!when) return std::nullopt;
  auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*when - now).count();
  return ahead > 0 ? static_cast<std::uint64_t>(ahead) : 0;
}

milliseconds jitter_for(nanoseconds base) {
  auto b = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(base).count());
  std::uint64_t low = std::max<std::uint64_t>(b * 5 / 100, 50);
  std::uint64_t high = std::max<std::uint64_t>(b * 25 / 100, low + 1);
  std::uniform_int_distribution<std::uint64_t> draw(low, high);
  return milliseconds(static_cast<milliseconds::rep>(draw(jitter_generator)));
}

nanoseconds calculate_backoff(const RetryConfig& config, std::uint32_t attempt,
                              std::optional<std::string_view> retry_after) {
  const nanoseconds min_wait = std::max(config.min_wait, nanoseconds::zero());
  const nanoseconds cap = std::max(min_wait, config.max_wait);
  std::optional<nanoseconds> base;
  if (retry_after) {
    if (auto seconds = parse_retry_after(*retry_after, std::chrono::system_clock::now())) {
      // Compare in seconds first: the value may not fit a duration.
      auto cap_seconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(cap).count());
      nanoseconds asked = *seconds >= cap_seconds ? cap : nanoseconds(std::chrono::seconds(*seconds));
      base = std::clamp(asked, min_wait, cap);
    }
  }
  if (!base) {
    const std::int64_t factor = attempt >= 32 ? 4294967295LL : (std::int64_t{1} << attempt);
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    bool overflows = min_wait.count() > 0 && min_wait.count() > max / factor;
    base = overflows ? cap : std::min(nanoseconds(min_wait.count() * factor), cap);
  }
  nanoseconds jitter = jitter_for(*base);
  if (base->count() > std::numeric_limits<std::int64_t>::max() - jitter.count()) return nanoseconds::max();
  return *base + jitter;
}

}  // namespace client::retry
