// Client query timeouts: the deadline a timeout gives, the error a deadline
// expiry reports, and the background clean-up of abandoned statements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "logging/testing.hpp"
#include "session/transport_double.hpp"
#include "statement/timeout.hpp"
#include "runtime/runtime.hpp"
#include "support/captured_events.hpp"
#include "support/eventually.hpp"

namespace {

using test_support::eventually;
using test_support::events_with;
using test_support::field_of;
using namespace std::chrono_literals;
using kernel_error::ErrorCode;
using logging::Level;
using statement::timeout::deadline_from_timeout_at;
using statement::timeout::TimeoutCleanupManager;
using statement::timeout::TimeoutDuration;
using session_test::TransportDouble;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TimePoint = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------- deadline

TEST(ClientTimeoutDeadline, AcceptedTimeoutsGiveTheirDeadlineOrNone) {
  // Starting 1000 s after the clock's epoch keeps start apart from TimePoint{}, and start plus
  // each offset can still be represented.
  const TimePoint start = TimePoint{} + 1000s;
  struct Case {
    const char* name;
    TimeoutDuration timeout;
    TimePoint start;
    std::optional<TimePoint> expected;
  };
  // Brace pairs are (seconds, nanoseconds): {1, 2'500'000'000} is 1 s plus 2.5 s, so start + 3500
  // ms. From TimePoint{}, the largest accepted value gives 9'223'372'036'854 ms, the most whole
  // milliseconds a signed 64-bit nanosecond count holds (INT64_MAX is 9'223'372'036'854'775'807
  // ns).
  const Case cases[] = {
      {"zero means no limit", TimeoutDuration::from_millis(0), start, std::nullopt},
      {"largest value means no limit", TimeoutDuration::max(), start, std::nullopt},
      {"1500 ms", TimeoutDuration::from_millis(1500), start, start + 1500ms},
      {"one nanosecond", {0, 1}, start, start + 1ns},
      {"nanoseconds carry into seconds", {1, 2'500'000'000u}, start, start + 3500ms},
      {"the largest accepted value", TimeoutDuration::from_millis(statement::timeout::MAX_CLIENT_TIMEOUT_MS),
       TimePoint{}, TimePoint{} + std::chrono::milliseconds(9'223'372'036'854)},
      // Beyond the end of the nanosecond clock a deadline cannot be reached.
      {"largest ms from a later start", TimeoutDuration::from_millis(statement::timeout::MAX_CLIENT_TIMEOUT_MS),
       TimePoint{} + 1s, std::nullopt},
      {"any timeout at the clock's end", {0, 1}, TimePoint::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Success with nullopt means no deadline; only values that are too long are errors.
    auto deadline = deadline_from_timeout_at(c.timeout, c.start);
    ASSERT_TRUE(deadline) << c.name << ": " << deadline.error().to_string();
    EXPECT_EQ(*deadline, c.expected) << c.name;
  }
}

TEST(ClientTimeoutDeadline, RefusesTooLongTimeouts) {
  const std::string too_long = "client query timeout exceeds the maximum of 9223372036854 ms";
  struct Case {
    const char* name;
    TimeoutDuration timeout;
    TimePoint start;
    std::string message;
  };
  // 9'223'372'036 s plus 854'000'001 ns is one nanosecond past 9'223'372'036'854 ms. Seconds at
  // UINT64_MAX with zero nanoseconds is not the no-limit value, so it is refused as too long.
  const Case cases[] = {
      {"one ms above the largest", TimeoutDuration::from_millis(9'223'372'036'855), TimePoint{}, too_long},
      {"one ns above the largest", {9'223'372'036, 854'000'001}, TimePoint{}, too_long},
      {"all-ones seconds without all nanoseconds", {UINT64_MAX, 0}, TimePoint{}, too_long},
  };
  for (const auto& c : cases) {
    auto deadline = deadline_from_timeout_at(c.timeout, c.start);
    ASSERT_FALSE(deadline) << c.name;
    // Every refusal is InvalidArgument with the same message naming the maximum.
    EXPECT_EQ(deadline.error().code, ErrorCode::InvalidArgument) << c.name;
    EXPECT_EQ(deadline.error().message_text, c.message) << c.name;
  }
}

// Not retryable, HYT00, with the query id when one is given; recognised
// again later, unlike the poll limit's timeout or a retryable copy.
TEST(ClientTimeoutError, IsNotRetryableHyt00WithTheQueryIdAndIsRecognised) {
  auto with_id = statement::timeout::client_query_timeout_error("stmt-1");
  EXPECT_EQ(with_id.code, ErrorCode::Timeout);
  EXPECT_EQ(with_id.message_text, "Client query timeout expired");
  EXPECT_EQ(with_id.sql_state, "HYT00");
  EXPECT_FALSE(with_id.retryable);
  EXPECT_EQ(with_id.query_id, "stmt-1");
  EXPECT_TRUE(statement::timeout::is_client_query_timeout_error(with_id));

  // An empty id is treated like an absent one: the error then has no query id.
  EXPECT_FALSE(statement::timeout::client_query_timeout_error("").query_id);
  EXPECT_FALSE(statement::timeout::client_query_timeout_error(std::nullopt).query_id);

  // A timeout with another message is not recognised, so the Timeout code alone is not enough.
  auto poll_limit = kernel_error::Error::timeout().message("Statement execution timed out");
  EXPECT_FALSE(statement::timeout::is_client_query_timeout_error(poll_limit));
  // A retryable copy is not recognised either, so recognition also depends on the error being
  // non-retryable.
  EXPECT_FALSE(statement::timeout::is_client_query_timeout_error(std::move(with_id).with_retryable(true)));
}

// ---------------------------------------------------------------- clean-up

class CleanupManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own two-worker runtime, so clean-up tasks from one test cannot outlive it
    // into the next.
    auto created = util::runtime::Runtime::create({.thread_name = "cleanup-test", .worker_threads = 2});
    ASSERT_TRUE(created) << created.error().to_string();
    runtime_ = *created;
  }
  void TearDown() override {
    // Hung transport calls are released before the runtime is dropped, so workers blocked in the
    // double can return.
    transport_->release_hangs();
    runtime_.reset();
  }

  util::runtime::Handle handle() const { return runtime_->handle(); }
  // Permits come back asynchronously after a clean-up ends, so this polls until all MAX_CONCURRENT
  // permits are free again.
  bool permits_back(const TimeoutCleanupManager& manager) {
    return eventually([&] { return manager.available_permits() == TimeoutCleanupManager::MAX_CONCURRENT; });
  }

  std::shared_ptr<util::runtime::Runtime> runtime_;
  // Each test gets a fresh double; it records calls as "cancel:<id>" and "close:<id>".
  std::shared_ptr<TransportDouble> transport_ = std::make_shared<TransportDouble>();
};

TEST_F(CleanupManager, CancelsThenClosesAndFreesThePermit) {
  auto capture = logging::testing::capture();
  TimeoutCleanupManager manager;
  manager.dispatch(handle(), transport_, "st-1");
  // The test waits for the close before reading the call list, because dispatch returns before the
  // clean-up runs.
  ASSERT_TRUE(transport_->wait_for_calls("close:", 1));
  EXPECT_THAT(transport_->calls(), ElementsAre("cancel:st-1", "close:st-1"));
  EXPECT_TRUE(permits_back(manager));
  EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());
}

TEST_F(CleanupManager, NothingForAnAbsentOrEmptyStatementId) {
  TimeoutCleanupManager manager;
  manager.dispatch(handle(), transport_, std::nullopt);
  manager.dispatch(handle(), transport_, "");
  // An absent or empty id takes no permit and makes no transport call.
  EXPECT_EQ(manager.available_permits(), TimeoutCleanupManager::MAX_CONCURRENT);
  // A later clean-up is the first the transport sees.
  manager.dispatch(handle(), transport_, "st-2");
  ASSERT_TRUE(transport_->wait_for_calls("close:", 1));
  EXPECT_THAT(transport_->calls(), ElementsAre("cancel:st-2", "close:st-2"));
}

TEST_F(CleanupManager, FailuresAreWarnedAndACloseFollowsAFailedCancel) {
  auto capture = logging::testing::capture();
  // Both calls are scripted to fail; the close must still follow the failed cancel.
  transport_->queue_cancel(Err(kernel_error::Error::network_error().message("cancel refused")));
  transport_->queue_close(Err(kernel_error::Error::network_error().message("close refused")));
  TimeoutCleanupManager manager;
  manager.dispatch(handle(), transport_, "st-3");
  ASSERT_TRUE(transport_->wait_for_calls("close:", 1));
  EXPECT_THAT(transport_->calls(), ElementsAre("cancel:st-3", "close:st-3"));
  // The close warning is logged after the close call returns, so the test polls for it.
  ASSERT_TRUE(eventually([&] {
    return !events_with(capture, Level::Warn, "client query-timeout close failed; server will reclaim the statement").empty();
  }));

  auto cancel = events_with(capture, Level::Warn, "client query-timeout cancel failed; continuing best-effort close");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].target, logging::KERNEL_TARGET);
  EXPECT_EQ(field_of(cancel[0], "statement_id"), "st-3");
  // The error field is the error's kind followed by its message text.
  EXPECT_EQ(field_of(cancel[0], "error"), "NetworkError: cancel refused");
  auto close = events_with(capture, Level::Warn, "client query-timeout close failed; server will reclaim the statement");
  EXPECT_EQ(field_of(close[0], "statement_id"), "st-3");
  EXPECT_EQ(field_of(close[0], "error"), "NetworkError: close refused");
  EXPECT_TRUE(permits_back(manager));
}

TEST_F(CleanupManager, SixtyFifthWhileSixtyFourHangIsDropped) {
  auto capture = logging::testing::capture();
  // Hung cancels never return, so the 64 clean-ups below each hold a permit.
  transport_->hang_cancels();
  TimeoutCleanupManager manager;
  for (int i = 0; i < 64; ++i) manager.dispatch(handle(), transport_, "hung-" + std::to_string(i));
  ASSERT_TRUE(transport_->wait_for_calls("cancel:", 64));
  EXPECT_EQ(manager.available_permits(), 0u);

  // With no permit left, the 65th clean-up is dropped with a warning, not queued.
  manager.dispatch(handle(), transport_, "st-65");
  auto dropped = events_with(capture, Level::Warn, "client query-timeout cleanup saturated; dropping best-effort cancel/close");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(field_of(dropped[0], "statement_id"), "st-65");
  EXPECT_EQ(field_of(dropped[0], "max_concurrent"), "64");

  transport_->release_hangs();
  ASSERT_TRUE(transport_->wait_for_calls("close:", 64));
  // Even after the hangs are released, the dropped statement gets neither a cancel nor a close.
  EXPECT_EQ(transport_->count("cancel:st-65"), 0u);
  EXPECT_EQ(transport_->count("close:st-65"), 0u);
  EXPECT_TRUE(permits_back(manager));
}

TEST_F(CleanupManager, BudgetEndsAHungCleanUp) {
  auto capture = logging::testing::capture();
  transport_->hang_cancels();
  // A 100 ms background budget ends the hung cancel long before the 30-second default would.
  TimeoutCleanupManager manager(100ms);
  manager.dispatch(handle(), transport_, "st-hung");
  ASSERT_TRUE(eventually([&] {
    return !events_with(capture, Level::Warn, "client query-timeout cleanup exceeded its background budget").empty();
  }));
  auto exceeded = events_with(capture, Level::Warn, "client query-timeout cleanup exceeded its background budget");
  ASSERT_EQ(exceeded.size(), 1u);
  EXPECT_EQ(field_of(exceeded[0], "statement_id"), "st-hung");
  EXPECT_EQ(field_of(exceeded[0], "budget_ms"), "100");
  EXPECT_TRUE(permits_back(manager));
  // The request in flight was aborted, not left hanging; no close followed it,
  // and the abort is not reported as a failed cancel.
  EXPECT_TRUE(eventually([&] { return transport_->stopped_hangs() == 1; }));
  EXPECT_EQ(transport_->count("close:"), 0u);
  EXPECT_THAT(events_with(capture, Level::Warn, "client query-timeout cancel failed; continuing best-effort close"), IsEmpty());
}

TEST(CleanupManagerDefaults, SixtyFourPermitsAndThirtySecondBudget) {
  EXPECT_EQ(TimeoutCleanupManager::MAX_CONCURRENT, 64u);
  EXPECT_EQ(TimeoutCleanupManager::DEFAULT_BUDGET, 30s);
  // A default-built manager starts with all 64 permits free.
  EXPECT_EQ(TimeoutCleanupManager().available_permits(), 64u);
}

}  // namespace
