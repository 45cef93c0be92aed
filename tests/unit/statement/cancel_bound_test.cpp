// The end of a wait after a cancel: with a short grace instead of the session's.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/fault.hpp"
#include "runtime/runtime.hpp"
#include "statement/cancel_bound.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using statement::cancel_bound::CancelBound;
using Clock = std::chrono::steady_clock;

constexpr auto kGrace = 200ms;

// How long a wait of up to 5 s on the bound's token lasts, counted from
// `started` (taken before the cancel and the bound's timer can start, so that
// the lower bounds below hold however late this thread runs).
Clock::duration wait_on(const CancelBound& bound, Clock::time_point started = Clock::now()) {
  util::runtime::sleep_for(5s, bound.token());
  return Clock::now() - started;
}

TEST(CancelBound, ACancelRequestedDuringTheWaitEndsItAfterTheGrace) {
  std::stop_source cancel_requested;
  CancelBound bound(test_support::shared_test_runtime(), cancel_requested.get_token(), kGrace, {});
  const auto started = Clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel_requested.request_stop();
  });
  const auto waited = wait_on(bound, started);
  EXPECT_TRUE(bound.expired());
  EXPECT_GE(waited, 100ms + kGrace);
  EXPECT_LT(waited, 2s);
}

TEST(CancelBound, ACancelRequestedBeforeTheWaitEndsItAfterTheGrace) {
  std::stop_source cancel_requested;
  cancel_requested.request_stop();
  const auto started = Clock::now();
  CancelBound bound(test_support::shared_test_runtime(), cancel_requested.get_token(), kGrace, {});
  const auto waited = wait_on(bound, started);
  EXPECT_TRUE(bound.expired());
  EXPECT_GE(waited, kGrace);
  EXPECT_LT(waited, 2s);
}

TEST(CancelBound, TheCallersStopEndsTheWaitAtOnceWithoutExpiry) {
  std::stop_source cancel_requested, stop;
  CancelBound bound(test_support::shared_test_runtime(), cancel_requested.get_token(), 10s, stop.get_token());
  cancel_requested.request_stop();  // a timer runs, and is ended with the bound
  stop.request_stop();
  EXPECT_LT(wait_on(bound), 1s);
  EXPECT_FALSE(bound.expired());
}

// A timer that gets no thread would leave the wait without its end: the wait
// ends at once instead, as a cancel not confirmed.
TEST(CancelBound, ACancelWhoseTimerGetsNoThreadEndsTheWaitAtOnce) {
  namespace fault_points = util::runtime::fault_points;
  auto runtime = util::runtime::Runtime::create({.thread_name = "bound-own", .worker_threads = 1});
  ASSERT_TRUE(runtime);  // its blocking pool, where the timer runs, has no thread yet
  std::stop_source cancel_requested;
  CancelBound bound((*runtime)->handle(), cancel_requested.get_token(), 10s, {});
  fault_points::arm(fault_points::Point::ThreadStart, 1000);
  cancel_requested.request_stop();
  fault_points::disarm_all();
  EXPECT_LT(wait_on(bound), 4s);
  EXPECT_TRUE(bound.expired());
}

TEST(CancelBound, WithoutACancelNothingEndsTheWait) {
  std::stop_source cancel_requested;
  {
    CancelBound bound(test_support::shared_test_runtime(), cancel_requested.get_token(), 1ms, {});
    EXPECT_TRUE(util::runtime::sleep_for(300ms, bound.token()));
    EXPECT_FALSE(bound.expired());
  }
  // A cancel after the wait ended touches nothing that is gone.
  cancel_requested.request_stop();
  CancelBound unbounded(test_support::shared_test_runtime(), std::stop_token(), 1ms, {});
  EXPECT_TRUE(util::runtime::sleep_for(100ms, unbounded.token()));
  EXPECT_FALSE(unbounded.expired());
}

}  // namespace
