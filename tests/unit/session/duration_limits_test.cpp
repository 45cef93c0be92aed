// Every duration a caller gives, through either door, at 0, 1, the largest
// value of its type but one and the largest: what the session is given (or
// the refusal), and what the parts that wait on it do with the longest ones.
// A duration added to a clock unchecked wraps the deadline into the past: the
// wait ends at once (a timer spins, a retry comes without its wait, a time
// limit fails before it waited). Run under UBSan, the overflow itself fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "c_abi/session_config.hpp"
#include "client/http/client.hpp"
#include "selvandrix_sql_kernel.h"
#include "session/session.hpp"
#include "session_records.hpp"
#include "support/config_handle.hpp"
#include "support/eventually.hpp"
#include "support/local_sea_suite.hpp"
#include "support/test_runtime.hpp"
#include "telemetry/circuit_breaker.hpp"
#include "telemetry/client.hpp"
#include "telemetry/fake_exporter.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using kernel_error::ErrorCode;
using ::testing::HasSubstr;

constexpr nanoseconds kLongest = nanoseconds::max();
constexpr std::uint64_t kValues[] = {0, 1, UINT64_MAX - 1, UINT64_MAX};

// What a door made of one value: the duration the session is given (none:
// the default, or no limit), or a refusal.
struct Made {
  bool refused = false;
  std::optional<nanoseconds> duration;
  friend bool operator==(const Made&, const Made&) = default;
};
[[maybe_unused]] void PrintTo(const Made& made, std::ostream* out) {
  if (made.refused)
    *out << "refused";
  else if (made.duration)
    *out << made.duration->count() << " ns";
  else
    *out << "none";
}
Made refused() { return {true, std::nullopt}; }
Made gives(std::optional<nanoseconds> duration) { return {false, duration}; }

using ConfigPtr = test_support::ConfigHandle;

ConfigPtr new_config() {
  KernelSessionConfig* raw = nullptr;
  EXPECT_EQ(kernel_session_config_new(&raw), KERNEL_STATUS_OK);
  return ConfigPtr(raw);
}

// A C setter applied to a fresh handle, and what the handle then holds.
using CSet = std::function<KernelStatus(KernelSessionConfig*, std::uint64_t)>;
using CHeld = std::function<std::optional<nanoseconds>(const KernelSessionConfig&)>;
Made c_door(const CSet& set, const CHeld& held, std::uint64_t value) {
  auto c = new_config();
  KernelStatus status = set(c.get(), value);
  if (status == KERNEL_STATUS_INVALID_ARGUMENT) return refused();
  EXPECT_EQ(status, KERNEL_STATUS_OK);
  return gives(held(*c));
}

// Session arguments of the Python module, and what the records then hold.
using PySet = std::function<void(python_binding::session::SessionArguments&, std::uint64_t)>;
using PyHeld = std::function<std::optional<nanoseconds>(const python_binding::session::SessionRecords&)>;
Made python_door(const PySet& set, const PyHeld& held, std::uint64_t value) {
  python_binding::session::SessionArguments args;
  args.auth.access_token = "token";
  set(args, value);
  auto records = python_binding::session::build_session_records(std::move(args));
  if (!records) return refused();
  return gives(held(*records));
}

TEST(DurationLimits, EverySettingOfBothDoorsAtItsLimits) {
  struct Setting {
    const char* name;
    std::function<Made(std::uint64_t)> apply;
    Made at_zero;
    nanoseconds unit;  // what 1 gives; the two largest values give the longest duration
  };
  using Args = python_binding::session::SessionArguments;
  using Records = python_binding::session::SessionRecords;
  auto c = [](CSet set, CHeld held) { return [=](std::uint64_t v) { return c_door(set, held, v); }; };
  auto py = [](PySet set, PyHeld held) { return [=](std::uint64_t v) { return python_door(set, held, v); }; };
  auto telemetry_c = [](int which) {
    return [which](KernelSessionConfig* s, std::uint64_t v) {
      return kernel_session_config_set_telemetry_config(s, true, 100, which == 0 ? v : 5000, 3, which == 1 ? v : 100,
                                                        which == 2 ? v : 5000);
    };
  };
  auto http = [](nanoseconds config::HttpConfig::*member) {
    return [member](const Records& r) -> std::optional<nanoseconds> { return (*r.http).*member; };
  };
  auto telemetry = [](nanoseconds config::TelemetryConfig::*member) {
    return [member](const Records& r) -> std::optional<nanoseconds> { return (*r.telemetry).*member; };
  };
  const Setting settings[] = {
      {"C request timeout", c(kernel_session_config_set_request_timeout, [](auto& s) { return s.request_timeout; }),
       gives(std::nullopt), 1ms},
      {"C retry min wait",
       c([](auto* s, std::uint64_t v) { return kernel_session_config_set_retry_config(s, v, 1, 3, 0); },
         [](auto& s) { return s.retry->min_wait; }),
       refused(), 1ms},
      {"C retry max wait",
       c([](auto* s, std::uint64_t v) { return kernel_session_config_set_retry_config(s, 1, v, 3, 0); },
         [](auto& s) { return s.retry->max_wait; }),
       gives(1ms), 1ms},  // raised to the minimum
      {"C retry overall timeout",
       c([](auto* s, std::uint64_t v) { return kernel_session_config_set_retry_config(s, 1, 1, 3, v); },
         [](auto& s) { return s.retry->overall_timeout; }),
       gives(std::nullopt), 1ms},
      {"C telemetry flush interval", c(telemetry_c(0), [](auto& s) { return s.telemetry.flush_interval; }), refused(),
       1ms},
      {"C telemetry retry delay", c(telemetry_c(1), [](auto& s) { return s.telemetry.retry_delay; }), gives(0ns), 1ms},
      {"C telemetry close flush timeout", c(telemetry_c(2), [](auto& s) { return s.telemetry.close_flush_timeout; }),
       refused(), 1ms},
      {"C circuit breaker timeout",
       c([](auto* s, std::uint64_t v) { return kernel_session_config_set_telemetry_circuit_breaker_config(s, true, 5, v); },
         [](auto& s) { return s.telemetry.circuit_breaker_timeout; }),
       refused(), 1ms},
      {"Python retry_min_wait_secs", py([](Args& a, std::uint64_t v) { a.retry_min_wait_secs = v; },
                                        http(&config::HttpConfig::retry_min_wait)),
       gives(0ns), 1s},
      {"Python retry_max_wait_secs", py([](Args& a, std::uint64_t v) { a.retry_max_wait_secs = v; },
                                        http(&config::HttpConfig::retry_max_wait)),
       gives(0ns), 1s},
      {"Python retry_overall_timeout_secs", py([](Args& a, std::uint64_t v) { a.retry_overall_timeout_secs = v; },
                                               http(&config::HttpConfig::retry_overall_timeout)),
       gives(0ns), 1s},
      {"Python telemetry_flush_interval_ms", py([](Args& a, std::uint64_t v) { a.telemetry_flush_interval_ms = v; },
                                                telemetry(&config::TelemetryConfig::flush_interval)),
       refused(), 1ms},
      {"Python telemetry_retry_delay_ms", py([](Args& a, std::uint64_t v) { a.telemetry_retry_delay_ms = v; },
                                             telemetry(&config::TelemetryConfig::retry_delay)),
       gives(0ns), 1ms},
      {"Python telemetry_close_flush_timeout_ms",
       py([](Args& a, std::uint64_t v) { a.telemetry_close_flush_timeout_ms = v; },
          telemetry(&config::TelemetryConfig::close_flush_timeout)),
       refused(), 1ms},
      {"Python telemetry_circuit_breaker_timeout_ms",
       py(
           [](Args& a, std::uint64_t v) {
             a.telemetry_circuit_breaker_enabled = true;
             a.telemetry_circuit_breaker_timeout_ms = v;
           },
           telemetry(&config::TelemetryConfig::circuit_breaker_timeout)),
       refused(), 1ms},
      {"Python oauth_callback_timeout_secs",
       py(
           [](Args& a, std::uint64_t v) {
             a.auth_type = "oauth-u2m";
             a.auth.oauth_callback_timeout_secs = v;
           },
           [](const Records& r) { return std::get<config::AuthConfig::OAuthU2M>(r.auth).callback_timeout; }),
       refused(), 1s},
  };
  for (const auto& setting : settings) {
    for (std::uint64_t value : kValues) {
      SCOPED_TRACE(testing::Message() << setting.name << " = " << value);
      const Made expected = value == 0 ? setting.at_zero : gives(value == 1 ? setting.unit : kLongest);
      EXPECT_EQ(setting.apply(value), expected);
    }
  }

  // The Python request timeout is a float: its type's largest value is refused.
  struct Secs {
    double value;
    Made made;
  };
  for (const auto& [secs, made] : {Secs{0.0, gives(std::nullopt)}, Secs{1.0, gives(1s)},
                                   Secs{0x1p63, gives(kLongest)}, Secs{0x1p64, refused()},
                                   Secs{std::numeric_limits<double>::max(), refused()}}) {
    SCOPED_TRACE(testing::Message() << "Python request_timeout_secs = " << secs);
    auto converted = python_binding::session::request_timeout_from_secs(secs);
    EXPECT_EQ(converted ? gives(*converted) : refused(), made);
  }
}

// The longest durations the doors give, and the one below: a wait that
// reaches past the clock's end.
constexpr nanoseconds kBeyondTheClock[] = {kLongest - 1ns, kLongest};

telemetry::models::TelemetryFrontendLog event(std::string id) {
  return telemetry::models::TelemetryFrontendLog{.frontend_log_event_id = std::move(id)};
}

// The timer flushes what is queued once per interval. An interval that
// reaches past the clock's end never comes: the queued event waits for the
// close. (A timer whose deadline wrapped into the past flushed at once and
// then spun, waking without end.)
TEST(DurationLimits, TelemetryTimerAtEveryInterval) {
  std::vector<nanoseconds> intervals{1ms};
  intervals.insert(intervals.end(), std::begin(kBeyondTheClock), std::end(kBeyondTheClock));
  for (nanoseconds interval : intervals) {
    SCOPED_TRACE(testing::Message() << "flush interval " << interval.count() << " ns");
    config::TelemetryConfig settings;
    settings.enabled = true;
    settings.batch_size = 100;
    settings.flush_interval = interval;
    auto exporter = std::make_shared<telemetry::testing::FakeExporter>();
    auto client = telemetry::client::TelemetryClient::create(settings, exporter, test_support::shared_test_runtime());
    client->enqueue(event("e1"));
    if (interval == 1ms) {
      EXPECT_TRUE(exporter->wait_for_batches(1));
    } else {
      // Room for a wrong timer to show itself; a right one cannot flush in any time.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(exporter->batches().size(), 0u);
    }
    client->close();
    EXPECT_EQ(exporter->batches().size(), 1u);
  }
}

// The breaker's timeout is measured from the instant it opened, never added to
// it: the longest timeouts keep it open.
TEST(DurationLimits, CircuitBreakerTimeoutAtEveryLength) {
  using telemetry::circuit_breaker::Clock;
  for (nanoseconds timeout : {nanoseconds(1ms), kLongest - 1ns, kLongest}) {
    SCOPED_TRACE(testing::Message() << "timeout " << timeout.count() << " ns");
    Clock::time_point now{};
    telemetry::circuit_breaker::CircuitBreaker breaker({timeout, 1}, [&] { return now; });
    breaker.on_failure(false);
    now = Clock::time_point{} + 1ms;
    EXPECT_EQ(breaker.admit(), timeout == 1ms ? telemetry::circuit_breaker::CircuitBreaker::Admission::Probe
                                              : telemetry::circuit_breaker::CircuitBreaker::Admission::Refused);
  }
}

// Waits against the local service: retries, request time limits, and the C
// door's connection test and execute time limits.
class DurationLimitsService : public test_support::LocalSeaSuite {
 protected:
  static void SetUpTestSuite() { start_service("duration-limits"); }
  void SetUp() override {
    ASSERT_NE(sea_, nullptr);
    sea_->reset();
  }

  static std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& entry : sea_->journal())
      if (entry.path.find(path) != std::string::npos) ++n;
    return n;
  }
};

// Retry waits as a session sets them up from its configuration. A wait that
// does not fit the retry budget ends the call after its one attempt; one that
// fits but reaches past the clock's end lasts until the call is stopped. No
// attempt is ever repeated without its wait.
TEST_F(DurationLimitsService, RetryWaitsAtEveryLength) {
  enum class Ends { RetriesRunOut, BudgetExceeded, WaitsUntilStopped };
  struct Case {
    nanoseconds wait;
    nanoseconds budget;
    bool telemetry;  // the telemetry export's retry delay and budget, else the general ones
    Ends ends;
  };
  std::vector<Case> cases;
  for (bool telemetry : {false, true}) {
    cases.push_back({1ms, 30s, telemetry, Ends::RetriesRunOut});
    for (nanoseconds wait : kBeyondTheClock) {
      cases.push_back({wait, 30s, telemetry, Ends::BudgetExceeded});
      // The wait with its jitter passes the longest budget but one.
      cases.push_back({wait, kLongest - 1ns, telemetry, Ends::BudgetExceeded});
      cases.push_back({wait, kLongest, telemetry, Ends::WaitsUntilStopped});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.telemetry ? "telemetry" : "general") << " wait " << c.wait.count()
                                    << " ns, budget " << c.budget.count() << " ns");
    sea_->reset();
    config::SessionConfig config;
    config.http.retry_min_wait = config.http.retry_max_wait = c.wait;
    config.http.retry_overall_timeout = c.budget;
    config.http.retry_max_attempts = 2;
    config.telemetry.retry_delay = c.wait;
    config.telemetry.close_flush_timeout = c.budget;
    config.telemetry.max_retries = 2;
    auto client =
        client::http::SelvandrixHttpClient::new_({}, session::build_retry_configs_for_session(config)).value();
    const std::string path = c.telemetry ? "/telemetry-ext" : "/api/2.0/sql/statements/abc";
    sea_->script_fault(R"({"path": ")" + path + R"($", "status": 503, "times": 10})");
    client::http::HttpRequest request{c.telemetry ? "POST" : "GET", sea_->base_url() + path, {},
                                      c.telemetry ? std::optional<std::string>("{}") : std::nullopt, std::nullopt};
    const auto type = c.telemetry ? client::retry::RequestType::TelemetryExport
                                  : client::retry::RequestType::GetStatementStatus;

    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] { return client->execute_without_auth(request, type, stop.get_token()); });
    if (c.ends == Ends::WaitsUntilStopped) {
      ASSERT_TRUE(test_support::eventually([&] { return requests_to(path) >= 1; }));
      // Room for a retry that skipped its wait to show itself.
      EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
      stop.request_stop();
    }
    auto outcome = call.get();
    ASSERT_FALSE(outcome);
    switch (c.ends) {
      case Ends::RetriesRunOut:
        EXPECT_EQ(outcome.error().http_status, 503);
        EXPECT_EQ(requests_to(path), 3u);
        break;
      case Ends::BudgetExceeded:
        EXPECT_THAT(outcome.error().message_text, HasSubstr("retry timeout exceeded after 1 attempts"));
        EXPECT_EQ(requests_to(path), 1u);
        break;
      case Ends::WaitsUntilStopped:
        EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled) << outcome.error().to_string();
        EXPECT_EQ(requests_to(path), 1u);
        break;
    }
  }
}

// The whole-request time limit: 1 ms ends a slow answer, the longest ones wait for it.
TEST_F(DurationLimitsService, RequestTimeoutAtEveryLength) {
  for (nanoseconds limit : {nanoseconds(1ms), kLongest - 1ns, kLongest}) {
    SCOPED_TRACE(testing::Message() << "request timeout " << limit.count() << " ns");
    sea_->reset();
    sea_->script_fault(R"({"path": "/statements/abc$", "delay": 0.3, "status": 503})");
    client::http::HttpClientConfig http;
    http.read_timeout = limit;
    client::retry::RetryConfig once{1ms, 1ms, 30s, 0, std::nullopt};
    auto client = client::http::SelvandrixHttpClient::new_(http, client::retry::build_retry_configs(once, {})).value();
    client::http::HttpRequest request{"GET", sea_->base_url() + "/api/2.0/sql/statements/abc", {}, std::nullopt,
                                      std::nullopt};
    auto outcome = client->execute_without_auth(request, client::retry::RequestType::GetStatementStatus);
    ASSERT_FALSE(outcome);
    if (limit == 1ms) {
      EXPECT_EQ(outcome.error().code, ErrorCode::NetworkError) << outcome.error().to_string();
    } else {
      EXPECT_EQ(outcome.error().http_status, 503) << outcome.error().to_string();  // the answer came
    }
  }
}

// The C door's connection test and execute time limits, against a statement
// the service holds: a limit that reaches past the clock's end waits for it.
TEST_F(DurationLimitsService, CDoorTimeLimitsAtEveryValue) {
  auto config = new_config();
  ASSERT_EQ(kernel_session_config_set_http_path(config.get(), sea_->base_url().c_str(), sea_->http_path().c_str()),
            KERNEL_STATUS_OK);
  ASSERT_EQ(kernel_session_config_set_auth_pat(config.get(), sea_->token().c_str()), KERNEL_STATUS_OK);
  KernelSession* session = nullptr;
  ASSERT_EQ(kernel_session_open(config.release(), &session), KERNEL_STATUS_OK);

  struct Case {
    std::uint64_t value;
    KernelStatus expected;
  };
  // Seconds; 9223372036 is the largest whole second a nanosecond count holds.
  const Case tests[] = {{0, KERNEL_STATUS_OK},
                        {1, KERNEL_STATUS_TIMEOUT},
                        {9'223'372'036, KERNEL_STATUS_OK},
                        {UINT64_MAX - 1, KERNEL_STATUS_OK},
                        {UINT64_MAX, KERNEL_STATUS_OK}};
  for (const auto& c : tests) {
    SCOPED_TRACE(testing::Message() << "kernel_session_test " << c.value);
    const char* hold = c.expected == KERNEL_STATUS_OK ? "0.3" : "3";
    sea_->script_statement(std::string(R"({"sql_contains": "SELECT 1", "times": 1, "directives": {"delay": )") + hold +
                           "}}");
    EXPECT_EQ(kernel_session_test(session, c.value), c.expected);
  }

  // Milliseconds; above 9223372036854 the limit is refused, as the header says.
  const Case executes[] = {{0, KERNEL_STATUS_OK},
                           {1, KERNEL_STATUS_TIMEOUT},
                           {9'223'372'036'854, KERNEL_STATUS_OK},
                           {UINT64_MAX - 1, KERNEL_STATUS_INVALID_ARGUMENT},
                           {UINT64_MAX, KERNEL_STATUS_INVALID_ARGUMENT}};
  for (const auto& c : executes) {
    SCOPED_TRACE(testing::Message() << "kernel_statement_execute_with_timeout_ms " << c.value);
    KernelStatement* statement = nullptr;
    ASSERT_EQ(kernel_session_new_statement(session, &statement), KERNEL_STATUS_OK);
    ASSERT_EQ(kernel_statement_set_sql(statement, "SELECT 2 /* sea: delay=0.3 */"), KERNEL_STATUS_OK);
    KernelExecutedStatement* executed = nullptr;
    EXPECT_EQ(kernel_statement_execute_with_timeout_ms(statement, c.value, &executed), c.expected);
    if (executed != nullptr) kernel_executed_statement_close(executed);
    kernel_statement_close(statement);
  }
  EXPECT_EQ(kernel_session_close(session), KERNEL_STATUS_OK);
}

}  // namespace
