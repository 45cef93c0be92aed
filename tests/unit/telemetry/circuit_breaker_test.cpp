/*
 * Drives a CircuitBreakerTelemetryExporter over a FakeExporter with a clock the test moves by
 * hand. It checks that consecutive failures open the breaker at three and that one probe after the
 * sixty-second timeout decides between closing and reopening. It also checks that abandoned
 * exports count for nothing. The last two tests check when maybe_wrap_exporter wraps at all, and
 * that wrappers for the same host and settings share one breaker.
 */
#include "telemetry/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include "fake_exporter.hpp"

namespace telemetry::circuit_breaker {
namespace {

using namespace std::chrono_literals;
using testing::FakeExporter;

// A breaker on a clock the test moves by hand.
struct Fixture {
  Clock::time_point now{};
  // Threshold 3 and timeout 60s; the clock lambda captures this, so a Fixture must not be copied
  // or moved once built.
  std::shared_ptr<CircuitBreaker> breaker =
      std::make_shared<CircuitBreaker>(CircuitBreakerConfig{60s, 3}, [this] { return now; });
  std::shared_ptr<FakeExporter> inner = std::make_shared<FakeExporter>();
  CircuitBreakerTelemetryExporter exporter{"h", inner, breaker};

  // True whenever export returns a value, which includes a batch the open breaker drops.
  bool send(std::stop_token stop = {}) { return exporter.export_(models::TelemetryRequest{}, stop).has_value(); }
};

TEST(CircuitBreaker, OpensAtTheThresholdAndASuccessResetsTheCount) {
  Fixture f;
  f.inner->set_mode(FakeExporter::Mode::Fail);
  EXPECT_FALSE(f.send());
  EXPECT_FALSE(f.send());
  f.inner->set_mode(FakeExporter::Mode::Succeed);
  EXPECT_TRUE(f.send());
  EXPECT_EQ(f.breaker->state(), CircuitState(Closed{0}));
  f.inner->set_mode(FakeExporter::Mode::Fail);
  EXPECT_FALSE(f.send());
  EXPECT_FALSE(f.send());
  EXPECT_EQ(f.breaker->state(), CircuitState(Closed{2}));
  EXPECT_FALSE(f.send());
  // The third failure in a row opens the breaker, stamped with the clock time at that moment.
  EXPECT_EQ(f.breaker->state(), CircuitState(Open{f.now}));
  EXPECT_EQ(f.inner->batches().size(), 6u);

  // Open: dropped without reaching the endpoint, reported as done.
  f.now += 59s;
  // At 59s the breaker is still inside its 60s timeout, so the inner exporter stays at six
  // batches.
  EXPECT_TRUE(f.send());
  EXPECT_EQ(f.inner->batches().size(), 6u);
}

TEST(CircuitBreaker, OneProbeAfterTheTimeout) {
  struct Case {
    const char* name;
    FakeExporter::Mode probe;
    bool abandon;
    CircuitState after;
  };
  // Three failures at time zero open the breaker; a probe that fails or is abandoned at 60s
  // reopens it stamped with that later time.
  const Clock::time_point reopened = Clock::time_point{} + 60s;
  for (const auto& c : {Case{"success closes", FakeExporter::Mode::Succeed, false, Closed{0}},
                        Case{"failure reopens", FakeExporter::Mode::Fail, false, Open{reopened}},
                        Case{"abandoned probe reopens", FakeExporter::Mode::HangUntilStopped, true, Open{reopened}}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.inner->set_mode(FakeExporter::Mode::Fail);
    for (int i = 0; i < 3; ++i) f.send();
    f.now += 60s;
    f.inner->set_mode(c.probe);
    std::stop_source stop;
    if (c.abandon) stop.request_stop();
    f.send(stop.get_token());
    // Three failing sends plus the one probe that reaches the inner exporter make four.
    EXPECT_EQ(f.inner->batches().size(), 4u);
    EXPECT_EQ(f.breaker->state(), c.after);
  }
}

TEST(CircuitBreaker, ABatchWhileTheProbeIsUnderWayIsDropped) {
  Fixture f;
  f.inner->set_mode(FakeExporter::Mode::Fail);
  for (int i = 0; i < 3; ++i) f.send();
  f.now += 60s;
  // Calling admit here takes the single probe slot itself, so the send that follows finds a probe
  // under way.
  EXPECT_EQ(f.breaker->admit(), CircuitBreaker::Admission::Probe);
  EXPECT_TRUE(f.send());
  EXPECT_EQ(f.inner->batches().size(), 3u);
  // An export admitted before the breaker opened changes nothing when it ends.
  f.breaker->on_failure(false);
  f.breaker->on_success(false);
  EXPECT_EQ(f.breaker->state(), CircuitState(HalfOpen{}));
  f.breaker->on_success(true);
  EXPECT_EQ(f.breaker->state(), CircuitState(Closed{0}));
}

TEST(CircuitBreaker, AbandonedExportWhileClosedCountsNothing) {
  Fixture f;
  f.inner->set_mode(FakeExporter::Mode::HangUntilStopped);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(f.send(stop.get_token()));
  EXPECT_EQ(f.breaker->state(), CircuitState(Closed{0}));
}

TEST(CircuitBreaker, WrappedOnlyWhenEnabledWithThresholdAndTimeout) {
  auto inner = std::make_shared<FakeExporter>();
  config::TelemetryConfig on;
  EXPECT_NE(maybe_wrap_exporter("wrap-host", on, inner), inner);
  for (auto off : {config::TelemetryConfig{.circuit_breaker_enabled = false},
                   config::TelemetryConfig{.circuit_breaker_threshold = 0},
                   config::TelemetryConfig{.circuit_breaker_timeout = 0s}})
    EXPECT_EQ(maybe_wrap_exporter("wrap-host", off, inner), inner);
}

TEST(CircuitBreaker, SharedPerHostAndSettings) {
  auto wrap = [](const std::string& host, config::TelemetryConfig settings) {
    auto wrapped = maybe_wrap_exporter(host, settings, std::make_shared<FakeExporter>());
    // Each call wraps a fresh inner exporter, so equal breaker pointers show sharing by host and
    // settings, not by exporter.
    return std::dynamic_pointer_cast<CircuitBreakerTelemetryExporter>(wrapped)->breaker();
  };
  config::TelemetryConfig a;
  config::TelemetryConfig b{.circuit_breaker_threshold = 9};
  EXPECT_EQ(wrap("share-host", a), wrap("share-host", a));
  EXPECT_NE(wrap("share-host", a), wrap("share-host", b));
  // Host keys differ by letter case.
  EXPECT_NE(wrap("share-host", a), wrap("Share-host", a));
}

}  // namespace
}  // namespace telemetry::circuit_breaker
