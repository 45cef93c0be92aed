#pragma once
// Which requests are retried, how often, and how long to wait between attempts.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace client::retry {

enum class RequestType : std::uint8_t {
  CreateSession,
  CloseSession,
  ExecuteStatement,
  ExecuteMetadataQuery,
  GetStatementStatus,
  CancelStatement,
  CloseStatement,
  GetResultChunks,
  TelemetryExport,
  MorvelkastDownload,
  AuthTokenRequest,
  AuthDiscovery,
};

enum class RequestCategory : std::uint8_t { Sea, Morvelkast, Auth, Telemetry };

// Variant names, as log lines show them ("ExecuteStatement", "Sea").
std::string_view request_type_name(RequestType type);
std::string_view request_category_name(RequestCategory category);

// The category whose retry configuration a request type follows.
RequestCategory category_of(RequestType type);

struct RetryConfig {
  std::chrono::nanoseconds min_wait{};
  std::chrono::nanoseconds max_wait{};         // raised to min_wait when below it
  std::chrono::nanoseconds overall_timeout{};  // budget of one call, from its first attempt
  std::uint32_t max_retries = 0;               // attempts after the first
  // When present, exactly these statuses are retried.
  std::optional<std::set<std::uint16_t>> override_retryable_codes{};

  bool operator==(const RetryConfig&) const = default;
  // "RetryConfig { min_wait: 1s, max_wait: 60s, ... }"
  std::string debug_string() const;
};

// Per-category replacements for single fields of the global configuration.
struct RetryConfigOverrides {
  std::optional<std::chrono::nanoseconds> min_wait{};
  std::optional<std::chrono::nanoseconds> max_wait{};
  std::optional<std::chrono::nanoseconds> overall_timeout{};
  std::optional<std::uint32_t> max_retries{};
  std::optional<std::set<std::uint16_t>> override_retryable_codes{};
};

using RetryConfigs = std::map<RequestCategory, RetryConfig>;

// All four categories: the global configuration with each category's overrides applied.
RetryConfigs build_retry_configs(const RetryConfig& global,
                                 const std::map<RequestCategory, RetryConfigOverrides>& overrides);

// How a transfer failed when no answer head arrived.
enum class FailureKind : std::uint8_t {
  NameResolution,  // the host (or proxy) name could not be resolved
  Connect,         // before any byte of the request was sent (TCP, TLS, proxy tunnel, connect timeout)
  Timeout,         // the whole-request timeout ran out after the request was sent
  Request,         // sending the request or receiving the answer's head failed
  Other,           // redirect loop, unusable redirect, protocol refused and the like
};

struct TransportFailure {
  FailureKind kind = FailureKind::Other;
  std::string text;                 // one-line description
  std::vector<std::string> causes;  // texts of the underlying causes, outermost first
};

// The retry rules of one call.
class RetryStrategy {
 public:
  static RetryStrategy for_request(RequestType type, const RetryConfig& config);

  bool is_retryable_status(std::uint16_t status, bool has_retry_after) const;
  bool is_retryable_error(const TransportFailure& failure) const;

 private:
  std::optional<std::set<std::uint16_t>> override_codes_;
  bool is_execute_statement_ = false;
};

// The wait after attempt `attempt` (attempts made so far), jitter included.
std::chrono::nanoseconds calculate_backoff(const RetryConfig& config, std::uint32_t attempt,
                                           std::optional<std::string_view> retry_after);

// A Retry-After value as whole seconds from `now`: a number of seconds, or an
// RFC 2822 date (0 when it is not in the future). nullopt when it is neither.
std::optional<std::uint64_t> parse_retry_after(std::string_view text, std::chrono::system_clock::time_point now);

// The jitter added to a wait of `base`: uniform between 5 % and 25 % of it, at least 50 ms.
std::chrono::milliseconds jitter_for(std::chrono::nanoseconds base);

}  // namespace client::retry
