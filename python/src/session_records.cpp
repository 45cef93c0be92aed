/*
 * Checks the Session keyword arguments and turns them into the optional configuration records for
 * the session builder; every refusal is a ValueError text. build_session_records runs the checks
 * in a fixed order and stops at the first refusal: auth, then the request timeout,
 * max_connections, HTTP and telemetry. Each group helper returns no record when none of its
 * arguments was given, so the builder keeps its own defaults for that group. Durations given as
 * whole seconds or milliseconds are converted with saturation, and a fractional request timeout is
 * converted exactly to nanoseconds.
 */
#include "session_records.hpp"

#include <cmath>

#include "logging.hpp"
#include "util/time.hpp"

namespace python_binding::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The PEM text is copied byte for byte and not parsed here.
config::Bytes to_bytes(const std::string& pem) { return config::Bytes(pem.begin(), pem.end()); }

std::optional<config::Bytes> to_bytes(const std::optional<std::string>& pem) {
  if (!pem) return std::nullopt;
  return to_bytes(*pem);
}

// Any one TLS argument, even a skip flag set alone, yields a whole record; the PEM fields that
// were not given stay absent in it.
std::optional<config::TlsConfig> tls_record(const SessionArguments& args) {
  if (!args.tls_skip_verify && !args.tls_skip_hostname_verify && !args.tls_ca_cert && !args.tls_client_cert &&
      !args.tls_client_key)
    return std::nullopt;
  return config::TlsConfig{.custom_ca_cert = to_bytes(args.tls_ca_cert),
                           .client_cert_pem = to_bytes(args.tls_client_cert),
                           .client_key_pem = to_bytes(args.tls_client_key),
                           .allow_self_signed = args.tls_skip_verify,
                           .allow_hostname_mismatch = args.tls_skip_hostname_verify};
}

// Takes the arguments by non-const reference because it moves the headers out of them. An empty
// header list counts as not given.
std::optional<config::HttpConfig> http_record(SessionArguments& args,
                                              std::optional<std::chrono::nanoseconds> request_timeout) {
  bool headers = args.http_headers && !args.http_headers->empty();
  if (!request_timeout && !args.max_connections && !args.retry_min_wait_secs && !args.retry_max_wait_secs &&
      !args.retry_max_attempts && !args.retry_overall_timeout_secs && !headers)
    return std::nullopt;
  config::HttpConfig http;
  if (headers) http.custom_headers = std::move(*args.http_headers);
  if (request_timeout) http.request_timeout = *request_timeout;
  if (args.max_connections) http.max_connections = *args.max_connections;
  if (args.retry_min_wait_secs) http.retry_min_wait = util::time::saturating_duration<seconds>(*args.retry_min_wait_secs);
  if (args.retry_max_wait_secs) http.retry_max_wait = util::time::saturating_duration<seconds>(*args.retry_max_wait_secs);
  if (args.retry_overall_timeout_secs)
    http.retry_overall_timeout = util::time::saturating_duration<seconds>(*args.retry_overall_timeout_secs);
  // The argument counts attempts, the record retries after the first one.
  if (args.retry_max_attempts) http.retry_max_attempts = *args.retry_max_attempts > 0 ? *args.retry_max_attempts - 1 : 0;
  // For example, retry_max_attempts=3 has become 2 retries in the record, and both 0 and 1 become
  // 0 because the subtraction is guarded against wrapping.
  return http;
}

// Returns no record only when every telemetry argument is absent and telemetry_enabled is false,
// so an explicit False alone gives no record.
Checked<std::optional<config::TelemetryConfig>> telemetry_record(const SessionArguments& args) {
  if (!args.telemetry_enabled && !args.telemetry_batch_size && !args.telemetry_flush_interval_ms &&
      !args.telemetry_max_retries && !args.telemetry_retry_delay_ms && !args.telemetry_close_flush_timeout_ms &&
      !args.telemetry_circuit_breaker_enabled && !args.telemetry_circuit_breaker_threshold &&
      !args.telemetry_circuit_breaker_timeout_ms)
    return std::nullopt;
  // Comparing an optional with 0u is true only for a present zero: an absent value passes these
  // checks, and an explicit 0 is refused.
  if (args.telemetry_batch_size == 0u) return refuse("telemetry_batch_size must be > 0");
  if (args.telemetry_flush_interval_ms == 0u) return refuse("telemetry_flush_interval_ms must be > 0");
  if (args.telemetry_close_flush_timeout_ms == 0u) return refuse("telemetry_close_flush_timeout_ms must be > 0");
  // An absent telemetry_circuit_breaker_enabled counts as enabled here, so a zero threshold or
  // timeout is refused unless the caller passed False.
  if (args.telemetry_circuit_breaker_enabled.value_or(true)) {
    if (args.telemetry_circuit_breaker_threshold == 0u)
      return refuse("telemetry_circuit_breaker_threshold must be > 0 when enabled");
    if (args.telemetry_circuit_breaker_timeout_ms == 0u)
      return refuse("telemetry_circuit_breaker_timeout_ms must be > 0 when enabled");
  }
  // Fields not set below keep TelemetryConfig's own defaults, while enabled is always copied.
  config::TelemetryConfig telemetry;
  telemetry.enabled = args.telemetry_enabled;
  if (args.telemetry_batch_size) telemetry.batch_size = *args.telemetry_batch_size;
  if (args.telemetry_flush_interval_ms)
    telemetry.flush_interval = util::time::saturating_duration<milliseconds>(*args.telemetry_flush_interval_ms);
  if (args.telemetry_max_retries) telemetry.max_retries = *args.telemetry_max_retries;
  if (args.telemetry_retry_delay_ms)
    telemetry.retry_delay = util::time::saturating_duration<milliseconds>(*args.telemetry_retry_delay_ms);
  if (args.telemetry_close_flush_timeout_ms)
    telemetry.close_flush_timeout = util::time::saturating_duration<milliseconds>(*args.telemetry_close_flush_timeout_ms);
  if (args.telemetry_circuit_breaker_enabled)
    telemetry.circuit_breaker_enabled = *args.telemetry_circuit_breaker_enabled;
  if (args.telemetry_circuit_breaker_threshold)
    telemetry.circuit_breaker_threshold = *args.telemetry_circuit_breaker_threshold;
  if (args.telemetry_circuit_breaker_timeout_ms)
    telemetry.circuit_breaker_timeout = util::time::saturating_duration<milliseconds>(*args.telemetry_circuit_breaker_timeout_ms);
  return telemetry;
}

}  // namespace

// For example, secs=1.5: frexp gives 0.75 with exponent 1, so mantissa is 3·2^51 and exponent
// becomes -52. A right shift of 3·2^51·10^9 by 52 gives exactly 1'500'000'000 ns with no
// remainder.
Checked<std::optional<std::chrono::nanoseconds>> request_timeout_from_secs(double secs) {
  // +0.0 and -0.0 both compare equal to 0.0, so either sign means no timeout.
  if (secs == 0.0) return std::nullopt;
  // NaN, infinities and negatives are refused. The bound 2^64 keeps the left shift below within 11
  // bits.
  if (!std::isfinite(secs) || secs < 0.0 || secs >= 0x1p64) return refuse("request_timeout_secs must be finite and >= 0");
  // Exact arithmetic on the binary value: secs = mantissa * 2^exponent.
  int exponent = 0;
  // frexp yields a fraction in [0.5, 1). Scaling it by 2^53 gives an exact 53-bit integer, so secs
  // equals mantissa·2^(exponent−53) with nothing rounded.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(std::frexp(secs, &exponent), 53));
  exponent -= 53;
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;  // below 2^83
  unsigned __int128 nanos = 0;
  if (exponent >= 0) {
    nanos = scaled << exponent;  // exponent <= 11 below 2^64 seconds
  } else if (-exponent < 100) {
    int shift = -exponent;
    nanos = scaled >> shift;
    // rest holds the bits shifted out and half is their midpoint: above it rounds up, and an exact
    // tie rounds to the even neighbour.
    unsigned __int128 rest = scaled - (nanos << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  }
  // For example, 1e-10 s is 0.1 ns, which rounds to 0. It is refused rather than silently meaning
  // no timeout.
  if (nanos == 0) return refuse("positive request_timeout_secs must round to at least 1 nanosecond");
  // Beyond some 292 years a timeout is as good as none.
  if (nanos > static_cast<unsigned __int128>(std::chrono::nanoseconds::max().count()))
    return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

Checked<SessionRecords> build_session_records(SessionArguments args) {
  // Without an auth_type and without an access_token, nothing else is checked.
  if (!args.auth_type && !args.auth.access_token) {
    logging::hostbind_debug("Session.__new__ rejected: no auth credentials provided");
    return refuse(
        "Session requires auth: pass access_token (PAT) or set auth_type to 'oauth-m2m' / 'oauth-m2m-jwt' / "
        "'oauth-u2m' with the matching credentials");
  }
  // An absent auth_type is taken as "pat". args.auth is moved here and must not be read
  // afterwards.
  auto auth = auth::build_auth_config(args.auth_type.value_or("pat"), std::move(args.auth));
  if (!auth) return std::unexpected(std::move(auth).error());

  auto tls = tls_record(args);

  std::optional<std::chrono::nanoseconds> request_timeout;
  if (args.request_timeout_secs) {
    auto converted = request_timeout_from_secs(*args.request_timeout_secs);
    if (!converted) return std::unexpected(std::move(converted).error());
    request_timeout = *converted;
  }
  // Only an explicit 0 is refused; an absent value passes.
  if (args.max_connections == 0u) return refuse("max_connections must be greater than 0");
  // http_record moves the headers out of args, so args.http_headers is no longer usable after this
  // call.
  auto http = http_record(args, request_timeout);

  std::optional<telemetry::models::DriverSystemConfiguration> client;
  // The client description is handed over only when at least one of its members differs from a
  // default-constructed one.
  if (args.client != telemetry::models::DriverSystemConfiguration{}) client = std::move(args.client);

  auto telemetry = telemetry_record(args);
  if (!telemetry) return std::unexpected(std::move(telemetry).error());

  std::optional<config::DefaultOpts> defaults;
  // A catalog or a schema alone is enough; ignore_transactions is always true in this record.
  if (args.catalog || args.schema)
    defaults = config::DefaultOpts{
        .catalog = std::move(args.catalog), .schema = std::move(args.schema), .ignore_transactions = true};

  std::optional<config::ResultConfig> result;
  // The record exists only when at least one flag is true; with both false the builder's defaults
  // apply.
  if (args.complex_types_as_json || args.intervals_as_string) {
    result = config::ResultConfig{};
    result->complex_types_as_json = args.complex_types_as_json;
    result->intervals_as_string = args.intervals_as_string;
  }

  return SessionRecords{.auth = std::move(*auth),
                        .tls = std::move(tls),
                        .http = std::move(http),
                        .telemetry = std::move(*telemetry),
                        .driver_system_configuration = std::move(client),
                        .defaults = std::move(defaults),
                        .session_conf = std::move(args.session_conf),
                        .result = std::move(result)};
}

}  // namespace python_binding::session
