/*
 * Checks build_session_records, which turns SessionArguments into SessionRecords: an AuthConfig
 * and a set of optional records. Each optional record is built only when one of its own arguments
 * is given. The checks run in a fixed order, and the first refusal is the one returned. The
 * helpers wrap the call: with_token gives arguments that pass authentication, records returns the
 * built value or a PAT-only fallback after it reports a failure, and refusal returns the error
 * text. request_timeout_from_secs, tested on its own, turns a double number of seconds into an
 * optional count of nanoseconds, with rounding, saturation and refusals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "session_records.hpp"

namespace {

using namespace std::chrono_literals;
using python_binding::session::build_session_records;
using python_binding::session::request_timeout_from_secs;
using python_binding::session::SessionArguments;
using python_binding::session::SessionRecords;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Arguments with a PAT, so that only the settings under test vary.
SessionArguments with_token() {
  // No auth_type is set, so the token alone selects PAT, as the authentication test confirms.
  SessionArguments args;
  args.auth.access_token = "token";
  return args;
}

SessionRecords records(SessionArguments args) {
  auto result = build_session_records(std::move(args));
  if (!result) {
    ADD_FAILURE() << "refused: " << result.error();
    // Fallback with every optional record empty, so callers can keep reading fields after the
    // reported failure.
    return SessionRecords{.auth = config::AuthConfig(config::AuthConfig::Pat{})};
  }
  return std::move(*result);
}

std::string refusal(SessionArguments args) {
  auto result = build_session_records(std::move(args));
  // An accepted build returns this marker, so an EXPECT_EQ against a refusal text fails with a
  // readable value.
  if (result) return "(accepted)";
  return result.error();
}

// Both signs of zero mean no timeout, so they give nullopt. Other values are multiplied out to
// nanoseconds and rounded, e.g. 2.5 s gives 2'500'000'000 ns. Values past the largest count
// saturate: 1e10 s is 1e19 ns, above the int64 maximum of about 9.22e18. The largest double below
// 2^64 seconds is still accepted and saturated, while 2^64 itself is refused in the next test.
TEST(PythonSessionRecords, RequestTimeoutRoundsToTheNearestNanosecond) {
  struct Case {
    double secs;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {0.0, std::nullopt},
      {-0.0, std::nullopt},
      {2.5, 2'500'000'000ns},
      {1e-9, 1ns},
      {120, 120s},
      // k * 2^-10 s is k * 976562.5 ns: odd k lies exactly between two, ties go to even.
      {0x1p-10, 976'562ns},
      {0x3p-10, 2'929'688ns},
      {0x5p-10, 4'882'812ns},
      // Beyond what the record holds the timeout is as good as none.
      {1e10, std::chrono::nanoseconds::max()},
      {0x1p64 - 0x1p11, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    auto converted = request_timeout_from_secs(c.secs);
    // ASSERT_TRUE stops the test at the first refused value and prints its error text.
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(*converted, c.expected);
  }
}

// Every negative value is refused, even -1e-300, although -0.0 is accepted; so are NaN, both
// infinities and anything from 2^64 seconds up. A positive value that rounds to zero nanoseconds
// gets its own message. For example, 1e-10 s is 0.1 ns and denorm_min is far smaller, while
// 0x1.2p-31 s is about 0.524 ns and rounds up to 1 ns.
TEST(PythonSessionRecords, RequestTimeoutRefusals) {
  const std::string not_finite = "request_timeout_secs must be finite and >= 0";
  const std::string too_small = "positive request_timeout_secs must round to at least 1 nanosecond";
  const std::pair<double, std::string> cases[] = {
      {-1.0, not_finite},
      {-1e-300, not_finite},
      {std::nan(""), not_finite},
      {std::numeric_limits<double>::infinity(), not_finite},
      {-std::numeric_limits<double>::infinity(), not_finite},
      {0x1p64, not_finite},
      {1e-10, too_small},
      {0x1p-31, too_small},  // 0.4657 ns
      {std::numeric_limits<double>::denorm_min(), too_small},
  };
  for (const auto& [secs, message] : cases) {
    SCOPED_TRACE(secs);
    auto converted = request_timeout_from_secs(secs);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), message);
  }
  // Just above half a nanosecond rounds up to one.
  EXPECT_EQ(request_timeout_from_secs(0x1.2p-31).value(), 1ns);
}

// With no token and no type, the builder refuses and names the accepted ways to pass credentials.
TEST(PythonSessionRecords, AuthenticationComesFirst) {
  EXPECT_EQ(refusal({}),
            "Session requires auth: pass access_token (PAT) or set auth_type to 'oauth-m2m' / 'oauth-m2m-jwt' / "
            "'oauth-u2m' with the matching credentials");
  // A token alone means PAT; with another type the token is not read.
  EXPECT_TRUE(std::holds_alternative<config::AuthConfig::Pat>(records(with_token()).auth));
  // The token stays set, but under oauth-m2m it is not read, so the missing client_id is refused.
  auto m2m = with_token();
  m2m.auth_type = "oauth-m2m";
  EXPECT_EQ(refusal(m2m), "auth_type='oauth-m2m' requires client_id");

  // The first failing step wins: authentication, then the request timeout,
  // then the connection count, then telemetry.
  SessionArguments everything_wrong;
  everything_wrong.auth_type = "pat";
  everything_wrong.request_timeout_secs = -1;
  everything_wrong.max_connections = 0;
  everything_wrong.telemetry_batch_size = 0;
  EXPECT_EQ(refusal(everything_wrong), "auth_type='pat' requires access_token");
  // Each repair brings out the next check's refusal, which shows that the later steps were not
  // reached while an earlier one failed.
  everything_wrong.auth.access_token = "token";
  EXPECT_EQ(refusal(everything_wrong), "request_timeout_secs must be finite and >= 0");
  everything_wrong.request_timeout_secs = 1;
  EXPECT_EQ(refusal(everything_wrong), "max_connections must be greater than 0");
  everything_wrong.max_connections = 1;
  EXPECT_EQ(refusal(everything_wrong), "telemetry_batch_size must be > 0");
}

// Arguments with only a token build none of the optional records.
TEST(PythonSessionRecords, NoOptionalRecordWithoutItsArguments) {
  auto args = with_token();
  args.http_headers.emplace();  // an empty header list alone builds nothing
  // Zero converts to no timeout, so it does not count as a given HTTP argument and no HTTP record
  // is built.
  args.request_timeout_secs = 0.0;
  auto built = records(std::move(args));
  EXPECT_FALSE(built.tls);
  EXPECT_FALSE(built.http);
  EXPECT_FALSE(built.telemetry);
  EXPECT_FALSE(built.driver_system_configuration);
  EXPECT_FALSE(built.defaults);
  EXPECT_FALSE(built.session_conf);
  EXPECT_FALSE(built.result);
}

// Once any HTTP argument is given, the record starts from these defaults and only the given fields
// replace them.
TEST(PythonSessionRecords, HttpRecordFillsDefaultsAroundWhatIsGiven) {
  const config::HttpConfig defaults{.custom_headers = {},
                                    .request_timeout = 120s,
                                    .retry_overall_timeout = 900s,
                                    .retry_min_wait = 1s,
                                    .retry_max_wait = 60s,
                                    .max_connections = 100,
                                    .retry_max_attempts = 5};
  struct Case {
    const char* label;
    // The cases use captureless lambdas, which convert to these plain function pointers.
    void (*set)(SessionArguments&);
    void (*expect)(config::HttpConfig&);
  };
  const Case cases[] = {
      {"zero timeout with a connection count",
       [](SessionArguments& a) {
         a.request_timeout_secs = 0.0;
         a.max_connections = 10;
       },
       [](config::HttpConfig& h) { h.max_connections = 10; }},
      {"timeout", [](SessionArguments& a) { a.request_timeout_secs = 2.5; },
       [](config::HttpConfig& h) { h.request_timeout = 2500ms; }},
      {"six attempts are five retries", [](SessionArguments& a) { a.retry_max_attempts = 6; },
       [](config::HttpConfig& h) { h.retry_max_attempts = 5; }},
      {"one attempt is no retry", [](SessionArguments& a) { a.retry_max_attempts = 1; },
       [](config::HttpConfig& h) { h.retry_max_attempts = 0; }},
      {"zero attempts is no retry", [](SessionArguments& a) { a.retry_max_attempts = 0; },
       [](config::HttpConfig& h) { h.retry_max_attempts = 0; }},
      {"waits in whole seconds, the maximum below the minimum kept",
       [](SessionArguments& a) {
         a.retry_min_wait_secs = 7;
         a.retry_max_wait_secs = 3;
         a.retry_overall_timeout_secs = 30;
       },
       [](config::HttpConfig& h) {
         h.retry_min_wait = 7s;
         h.retry_max_wait = 3s;
         h.retry_overall_timeout = 30s;
       }},
      {"huge wait saturates", [](SessionArguments& a) { a.retry_overall_timeout_secs = UINT64_MAX; },
       [](config::HttpConfig& h) { h.retry_overall_timeout = std::chrono::nanoseconds::max(); }},
      {"headers in the given order",
       [](SessionArguments& a) { a.http_headers = Headers{{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}}; },
       [](config::HttpConfig& h) { h.custom_headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = with_token();
    c.set(args);
    // Each case starts from a copy of the defaults and changes only what it sets, so a case states
    // just its difference.
    auto expected = defaults;
    c.expect(expected);
    auto built = records(std::move(args));
    ASSERT_TRUE(built.http);
    EXPECT_EQ(*built.http, expected);
  }
}

TEST(PythonSessionRecords, TlsRecordWhenAnyTlsArgumentIsGiven) {
  auto args = with_token();
  args.tls_skip_hostname_verify = true;
  auto built = records(std::move(args));
  ASSERT_TRUE(built.tls);
  // One flag is enough to build the TLS record; every other field keeps its default.
  EXPECT_EQ(*built.tls, (config::TlsConfig{.allow_hostname_mismatch = true}));

  args = with_token();
  args.tls_ca_cert = "-----BEGIN CERTIFICATE-----\n";
  // The key is taken byte for byte, with its embedded NUL, so the size-3 string is needed to keep
  // that byte.
  args.tls_client_key = std::string("k\0y", 3);
  built = records(std::move(args));
  ASSERT_TRUE(built.tls);
  // The certificate bytes are the text without the literal's terminating NUL, hence the end minus
  // one.
  EXPECT_EQ(built.tls->custom_ca_cert, config::Bytes(std::begin("-----BEGIN CERTIFICATE-----\n"),
                                                     std::end("-----BEGIN CERTIFICATE-----\n") - 1));
  EXPECT_EQ(built.tls->client_key_pem, (config::Bytes{'k', 0, 'y'}));
  // TLS fields that are not given stay empty or false.
  EXPECT_FALSE(built.tls->client_cert_pem);
  EXPECT_FALSE(built.tls->allow_self_signed);
}

// Each refusal case sets two bad values, so the message shows the check order: flush interval,
// then close flush timeout, then breaker threshold, then breaker timeout. The batch size is
// checked even with telemetry left off. The threshold case never turns the breaker on and is still
// refused as enabled, so the breaker counts as on unless it is switched off.
TEST(PythonSessionRecords, TelemetryChecksAndDefaults) {
  struct Refusal {
    const char* label;
    void (*set)(SessionArguments&);
    const char* message;
  };
  const Refusal refusals[] = {
      {"batch size, telemetry off", [](SessionArguments& a) { a.telemetry_batch_size = 0; },
       "telemetry_batch_size must be > 0"},
      {"flush interval",
       [](SessionArguments& a) {
         a.telemetry_flush_interval_ms = 0;
         a.telemetry_close_flush_timeout_ms = 0;
       },
       "telemetry_flush_interval_ms must be > 0"},
      {"close flush timeout",
       [](SessionArguments& a) {
         a.telemetry_close_flush_timeout_ms = 0;
         a.telemetry_circuit_breaker_threshold = 0;
       },
       "telemetry_close_flush_timeout_ms must be > 0"},
      {"threshold",
       [](SessionArguments& a) {
         a.telemetry_circuit_breaker_threshold = 0;
         a.telemetry_circuit_breaker_timeout_ms = 0;
       },
       "telemetry_circuit_breaker_threshold must be > 0 when enabled"},
      {"breaker timeout, breaker named on",
       [](SessionArguments& a) {
         a.telemetry_circuit_breaker_enabled = true;
         a.telemetry_circuit_breaker_timeout_ms = 0;
       },
       "telemetry_circuit_breaker_timeout_ms must be > 0 when enabled"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    auto args = with_token();
    r.set(args);
    EXPECT_EQ(refusal(std::move(args)), r.message);
  }

  // Turning telemetry on alone builds the record with these defaults, the breaker included.
  auto args = with_token();
  args.telemetry_enabled = true;
  auto built = records(std::move(args));
  ASSERT_TRUE(built.telemetry);
  EXPECT_EQ(*built.telemetry, (config::TelemetryConfig{.flush_interval = 5s,
                                                       .retry_delay = 100ms,
                                                       .close_flush_timeout = 5s,
                                                       .circuit_breaker_timeout = 60s,
                                                       .batch_size = 100,
                                                       .max_retries = 3,
                                                       .circuit_breaker_threshold = 5,
                                                       .enabled = true,
                                                       .circuit_breaker_enabled = true}));

  // A switched-off breaker takes no threshold or timeout checks, and builds
  // the record with telemetry itself off.
  args = with_token();
  // Breaker arguments of zero pass once the breaker is off. Millisecond arguments become
  // millisecond durations, and zero retries are accepted. telemetry_enabled is never set here, so
  // the record is built with enabled false.
  args.telemetry_circuit_breaker_enabled = false;
  args.telemetry_circuit_breaker_threshold = 0;
  args.telemetry_circuit_breaker_timeout_ms = 0;
  args.telemetry_flush_interval_ms = 250;
  args.telemetry_retry_delay_ms = 7;
  args.telemetry_close_flush_timeout_ms = 1500;
  args.telemetry_batch_size = 9;
  args.telemetry_max_retries = 0;
  built = records(std::move(args));
  ASSERT_TRUE(built.telemetry);
  EXPECT_EQ(*built.telemetry, (config::TelemetryConfig{.flush_interval = 250ms,
                                                       .retry_delay = 7ms,
                                                       .close_flush_timeout = 1500ms,
                                                       .circuit_breaker_timeout = 0ms,
                                                       .batch_size = 9,
                                                       .max_retries = 0,
                                                       .circuit_breaker_threshold = 0,
                                                       .enabled = false,
                                                       .circuit_breaker_enabled = false}));
}

// A catalog alone builds the defaults record with no schema and ignore_transactions set to true.
// An empty session_conf map still builds its record, unlike an empty header list. One client field
// builds the system record. complex_types_as_json builds the result record with the other result
// settings at these defaults.
TEST(PythonSessionRecords, SessionClientAndResultRecords) {
  auto args = with_token();
  args.catalog = "main";
  args.session_conf.emplace();
  args.client.os_arch = "riscv64";
  args.complex_types_as_json = true;
  auto built = records(std::move(args));

  ASSERT_TRUE(built.defaults);
  EXPECT_EQ(*built.defaults,
            (config::DefaultOpts{.catalog = "main", .schema = std::nullopt, .ignore_transactions = true}));
  ASSERT_TRUE(built.session_conf);
  EXPECT_TRUE(built.session_conf->empty());
  ASSERT_TRUE(built.driver_system_configuration);
  EXPECT_EQ(*built.driver_system_configuration, (telemetry::models::DriverSystemConfiguration{.os_arch = "riscv64"}));
  ASSERT_TRUE(built.result);
  EXPECT_EQ(*built.result, (config::ResultConfig{.link_prefetch_window = 10,
                                                 .max_chunks_in_memory = 16,
                                                 .inline_max_chunks_in_memory = 4,
                                                 .morvelkast_enabled = true,
                                                 .complex_types_as_json = true,
                                                 .intervals_as_string = false}));
}

}  // namespace
