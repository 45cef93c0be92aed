/*
 * Tests for the C ABI frame. catch_ffi turns a Status into a numeric KernelStatus and keeps any
 * error in a per-thread record, which kernel_get_last_error copies out. Exceptions are caught,
 * logged once and reported as Internal. block_on_ffi runs work on the interface's own workers and
 * refuses to run from any runtime thread. Small readers convert C strings, log levels, stack sizes
 * and millisecond durations. Two tests run in a fresh child process, because first-call
 * bookkeeping and the worker run time are made once per process.
 */
#include <pthread.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "c_abi/error.hpp"
#include "c_abi/mod.hpp"
#include "c_abi/session.hpp"
#include "logging/testing.hpp"
#include "selvandrix_sql_kernel.h"
#include "support/refused_memory.hpp"
#include "support/thread_info.hpp"

using kernel_error::Error;
using kernel_error::ErrorCode;

namespace {

using test_support::thread_name;
using test_support::thread_stack_size;

// Runs a failing body through catch_ffi, so the error becomes this thread's last error and the
// returned status is that code's number.
KernelStatus fail_with(Error error) {
  return c_abi::catch_ffi([&]() -> Status { return Err(std::move(error)); });
}

// A succeeding body, which clears this thread's last error.
KernelStatus succeed() {
  return c_abi::catch_ffi([]() -> Status { return {}; });
}

// The message gets the error code appended after a semicolon. Reading twice yields the same
// message pointer, so reading neither consumes nor rebuilds the record.
TEST(CAbiLastError, StoredFieldsAsCReadsThem) {
  ASSERT_EQ(fail_with(Error::new_(ErrorCode::SqlError)
                          .message("boom")
                          .with_error_code("X")
                          .with_sql_state("42000")
                          .with_query_id("01ef")
                          .with_vendor_code(-7)
                          .with_http_status(503)
                          .with_retryable(true)
                          .location("somewhere")),
            13);
  KernelErrorInfo info{};
  ASSERT_TRUE(kernel_get_last_error(&info));
  EXPECT_EQ(info.code, 13);
  EXPECT_STREQ(info.message, "boom; error_code=X");
  EXPECT_STREQ(info.sql_state, "42000");
  EXPECT_STREQ(info.query_id, "01ef");
  EXPECT_EQ(info.vendor_code, -7);
  EXPECT_EQ(info.http_status, 503);
  EXPECT_TRUE(info.retryable);

  KernelErrorInfo again{};
  ASSERT_TRUE(kernel_get_last_error(&again));
  EXPECT_EQ(again.message, info.message);  // the same record, unchanged by reading
}

// With no message, only the error_code text remains. An embedded NUL becomes ?, so the whole
// message survives as a C string. With neither, the message is an empty string rather than null.
TEST(CAbiLastError, MessageForms) {
  struct Case {
    Error error;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({Error::invalid_argument().with_error_code("X"), "error_code=X"});
  cases.push_back({Error::invalid_argument().message(std::string("a\0b", 3)), "a?b"});
  cases.push_back({Error::invalid_argument(), ""});
  for (auto& c : cases) {
    ASSERT_EQ(fail_with(std::move(c.error)), 1);
    KernelErrorInfo info{};
    ASSERT_TRUE(kernel_get_last_error(&info));
    EXPECT_STREQ(info.message, c.message);
  }
}

// Unset optional strings come back as null pointers, and unset numbers as zero or false.
TEST(CAbiLastError, AbsentFieldsAreNullAndZero) {
  ASSERT_EQ(fail_with(Error::data_loss().message("lost")), 9);
  KernelErrorInfo info{};
  ASSERT_TRUE(kernel_get_last_error(&info));
  EXPECT_EQ(info.sql_state, nullptr);
  EXPECT_EQ(info.query_id, nullptr);
  EXPECT_EQ(info.vendor_code, 0);
  EXPECT_EQ(info.http_status, 0);
  EXPECT_FALSE(info.retryable);
}

// After a success there is no record: the call returns false and leaves the caller's struct as it
// was. A null pointer is also answered with false.
TEST(CAbiLastError, SuccessClearsAndLeavesTheRecordUntouched) {
  ASSERT_EQ(fail_with(Error::internal().message("first")), 10);
  ASSERT_EQ(succeed(), 0);
  KernelErrorInfo info{};
  info.code = 99;
  info.message = "untouched";
  EXPECT_FALSE(kernel_get_last_error(&info));
  EXPECT_EQ(info.code, 99);
  EXPECT_STREQ(info.message, "untouched");
  EXPECT_FALSE(kernel_get_last_error(nullptr));
}

// A new thread starts with no record, and its own failure does not replace the main thread's.
TEST(CAbiLastError, EachThreadSeesItsOwn) {
  ASSERT_EQ(fail_with(Error::internal().message("main thread")), 10);
  std::thread([] {
    KernelErrorInfo info{};
    EXPECT_FALSE(kernel_get_last_error(&info));
    ASSERT_EQ(fail_with(Error::invalid_argument().message("other thread")), 1);
    ASSERT_TRUE(kernel_get_last_error(&info));
    EXPECT_STREQ(info.message, "other thread");
  }).join();
  KernelErrorInfo info{};
  ASSERT_TRUE(kernel_get_last_error(&info));
  EXPECT_STREQ(info.message, "main thread");
}

// An exception from the body becomes status 10 with the what() text after a fixed prefix. Exactly
// one error event is logged under the kernel target, with the text as its detail field.
TEST(CAbiCatchFfi, ContainsExceptionsAsInternal) {
  auto capture = logging::testing::capture();
  KernelStatus status = c_abi::catch_ffi([]() -> Status { throw std::runtime_error("bad state"); });
  EXPECT_EQ(status, 10);
  KernelErrorInfo info{};
  ASSERT_TRUE(kernel_get_last_error(&info));
  EXPECT_STREQ(info.message, "panic in kernel C ABI: bad state");
  EXPECT_FALSE(info.retryable);
  std::vector<logging::testing::CapturedEvent> panics;
  for (auto& e : capture.events())
    if (e.message == "panic caught at the kernel C ABI boundary") panics.push_back(e);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, logging::Level::Error);
  EXPECT_EQ(panics[0].target, logging::KERNEL_TARGET);
  EXPECT_EQ(panics[0].text(), R"(panic caught at the kernel C ABI boundary detail="bad state")");
}

// In a fresh process: the first call makes the exit's bookkeeping, which
// needs memory. Refused, the call reports ResourceExhausted; nothing is
// thrown into the C caller.
void first_call_without_memory() {
  KernelStatus refused_status = KERNEL_STATUS_OK;
  {
    // The refusal lasts only for this block, so the second succeed after it must find memory again
    // and return OK.
    test_support::RefusedMemory refused;
    refused_status = succeed();
  }
  // _exit ends the child without running exit handlers, and its code carries the verdict to
  // EXPECT_EXIT in the parent.
  _exit(refused_status == KERNEL_STATUS_RESOURCE_EXHAUSTED && succeed() == KERNEL_STATUS_OK ? 0 : 1);
}

TEST(CAbiCatchFfiDeathTest, AFirstCallWithoutMemoryIsResourceExhausted) {
  // The threadsafe style re-executes the test binary for the child, so the call inside really is
  // the process's first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_call_without_memory(), ::testing::ExitedWithCode(0), "");
}

// Text is taken from std::exception, std::string and C string payloads. Any other payload, or a
// null pointer, gets a fixed placeholder. Each case must also record a location.
TEST(CAbiHandlePanic, PayloadTexts) {
  struct Case {
    std::exception_ptr payload;
    std::string message;
  };
  std::vector<Case> cases = {
      {std::make_exception_ptr(std::logic_error("logic")), "panic in kernel C ABI: logic"},
      {std::make_exception_ptr(std::string("owned")), "panic in kernel C ABI: owned"},
      {std::make_exception_ptr("static"), "panic in kernel C ABI: static"},
      {std::make_exception_ptr(42), "panic in kernel C ABI: <non-string panic payload>"},
      {nullptr, "panic in kernel C ABI: <non-string panic payload>"},
  };
  for (auto& c : cases) {
    Error error = c_abi::handle_panic(c.payload);
    EXPECT_EQ(error.code, ErrorCode::Internal);
    EXPECT_EQ(error.message_text, c.message);
    EXPECT_TRUE(error.location_text.has_value());
  }
}

TEST(CAbiBlockOnFfi, RunsOnTheInterfaceWorkers) {
  // The body runs on a thread named kernel-c-abi whose stack is at least what worker_stack_size
  // derives from the environment. runtime() returns the same underlying run time on each call.
  auto on_worker = c_abi::block_on_ffi([] { return std::pair(thread_name(), thread_stack_size()); });
  ASSERT_TRUE(on_worker.has_value());
  EXPECT_EQ(on_worker->first, "kernel-c-abi");
  EXPECT_GE(on_worker->second, c_abi::worker_stack_size(std::getenv(c_abi::MIN_STACK_ENV)));

  auto rt1 = c_abi::runtime();
  auto rt2 = c_abi::runtime();
  ASSERT_TRUE(rt1 && rt2);
  EXPECT_EQ(rt1->get(), rt2->get());
}

TEST(CAbiBlockOnFfi, PassesValuesAndErrorsThrough) {
  // Values and errors pass through unchanged, and a void body yields an empty success.
  EXPECT_EQ(c_abi::block_on_ffi([]() -> Result<int> { return 7; }), Result<int>(7));
  EXPECT_TRUE(c_abi::block_on_ffi([] {}).has_value());
  auto failed = c_abi::block_on_ffi([]() -> Result<int> { return Err(Error::timeout().message("slow")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Timeout);
  EXPECT_EQ(failed.error().message_text, "slow");

  // Move-only state is released on the worker before the caller resumes.
  auto owned = std::make_shared<int>(1);
  // After the move the closure holds the only owner, so watch expiring proves the closure itself
  // was destroyed before the call returned.
  std::weak_ptr<int> watch = owned;
  auto moved = c_abi::block_on_ffi([p = std::unique_ptr<int>(new int(5)), owned = std::move(owned)] { return *p; });
  EXPECT_EQ(moved, Result<int>(5));
  EXPECT_TRUE(watch.expired());
}

TEST(CAbiBlockOnFfi, FaultBecomesInternalThroughCatchFfi) {
  auto capture = logging::testing::capture();
  // The exception thrown on the worker reaches the enclosing catch_ffi, which logs it once and
  // stores it as an Internal error.
  KernelStatus status = c_abi::catch_ffi([]() -> Status {
    return c_abi::block_on_ffi([]() -> Status { throw std::runtime_error("kernel fault"); });
  });
  EXPECT_EQ(status, 10);
  KernelErrorInfo info{};
  ASSERT_TRUE(kernel_get_last_error(&info));
  EXPECT_STREQ(info.message, "panic in kernel C ABI: kernel fault");
  EXPECT_THAT(capture.messages(logging::Level::Error),
              ::testing::Contains("panic caught at the kernel C ABI boundary").Times(1));
}

TEST(CAbiBlockOnFfi, RefusedOnAnyRuntimeThread) {
  // From a task on another run time, block_on_ffi returns an Internal error without running the
  // body, so ran stays false. get yields the spawn result that wraps that Result.
  auto other = util::runtime::Runtime::create({.thread_name = "other-rt", .worker_threads = 1});
  ASSERT_TRUE(other);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto outcome = (*other)->handle().spawn([ran] {
    return c_abi::block_on_ffi([ran] { ran->store(true); });
  });
  auto refused = outcome.get();
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().code, ErrorCode::Internal);
  EXPECT_EQ(refused->error().message_text,
            "kernel C ABI called from within a Corvane runtime thread; entry points must be invoked from a native "
            "(non-async-runtime) thread");
  EXPECT_FALSE(ran->load());

  // Also on the interface's own workers.
  auto nested = c_abi::block_on_ffi([] { return c_abi::block_on_ffi([] { return 1; }); });
  // The inner call runs on an interface worker, so it is refused too, and the outer call passes
  // that error out as its result.
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().code, ErrorCode::Internal);
}

TEST(CAbiRuntime, WorkerStackSizeFromEnvironment) {
  struct Case {
    const char* value;
    std::size_t expected;
  };
  // Only plain decimal digits with an optional leading + are read. Empty, signed negative,
  // non-numeric, space-prefixed and overflowing values, and values below 2097152 such as 1048576,
  // fall back to 2097152. 2097153 shows that values are not rounded.
  const std::size_t two = 2097152;
  for (const Case& c : std::vector<Case>{{nullptr, two},
                                         {"8388608", 8388608},
                                         {"+8388608", 8388608},
                                         {"2097153", 2097153},
                                         {"1048576", two},
                                         {"+", two},
                                         {"", two},
                                         {"-8388608", two},
                                         {"abc", two},
                                         {" 8388608", two},
                                         {"99999999999999999999999", two}}) {
    EXPECT_EQ(c_abi::worker_stack_size(c.value), c.expected) << (c.value ? c.value : "(null)");
  }
}

// Sets the threadsafe style, so each death-test child re-runs the binary and starts with no worker
// run time built.
class CAbiRuntimeDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a fresh process, so that the run time is built after the variable is set.
void workers_get_the_stack_from_the_environment() {
  // The variable must be set before the first block_on_ffi, which builds the run time. In this
  // fresh child that call is the first.
  setenv(c_abi::MIN_STACK_ENV, "8388608", 1);
  auto stack = c_abi::block_on_ffi([] { return thread_stack_size(); });
  _exit(stack && *stack >= 8388608 ? 0 : 1);
}

TEST_F(CAbiRuntimeDeathTest, EnvironmentRaisesTheWorkerStack) {
  EXPECT_EXIT(workers_get_the_stack_from_the_environment(), ::testing::ExitedWithCode(0), "");
}

// optional_str maps null to no value and keeps an empty string. required_str refuses null, naming
// the argument, and keeps surrounding spaces. Both reject invalid UTF-8, including a truncated
// multibyte sequence, and name the argument in the message.
TEST(CAbiStrings, ReadersOfCArguments) {
  EXPECT_EQ(c_abi::session::optional_str(nullptr, "x"), Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(c_abi::session::optional_str("", "x"), Result<std::optional<std::string>>(""));
  EXPECT_EQ(c_abi::session::required_str(" a ", "x"), Result<std::string>(" a "));

  auto null = c_abi::session::required_str(nullptr, "warehouse_id");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(null.error().message_text, "warehouse_id must not be null");

  for (auto* bad : {"\xff", "a\xc3"}) {
    auto optional = c_abi::session::optional_str(bad, "scopes");
    ASSERT_FALSE(optional);
    EXPECT_EQ(optional.error().message_text, "scopes is not valid UTF-8");
    auto required = c_abi::session::required_str(bad, "host");
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().message_text, "host is not valid UTF-8");
  }
}

// Only off in any letter case switches logging off. Any other valid string is lowercased and
// appended to the kernel directive unchanged otherwise, even when empty or with a trailing space.
// Null or invalid UTF-8 gives neither off nor a directive.
TEST(CAbiLogLevel, Resolution) {
  struct Case {
    const char* level;
    bool off;
    std::optional<std::string> directive;
  };
  for (const Case& c : std::vector<Case>{{nullptr, false, std::nullopt},
                                         {"\xff", false, std::nullopt},
                                         {"off", true, std::nullopt},
                                         {"OfF", true, std::nullopt},
                                         {"Info", false, "selvandrix::sql::kernel=info"},
                                         {"", false, "selvandrix::sql::kernel="},
                                         {"off ", false, "selvandrix::sql::kernel=off "},
                                         {"WARN", false, "selvandrix::sql::kernel=warn"}}) {
    auto choice = c_abi::session::resolve_log_level(c.level);
    EXPECT_EQ(choice.off, c.off) << (c.level ? c.level : "(null)");
    EXPECT_EQ(choice.directive, c.directive) << (c.level ? c.level : "(null)");
  }
}

// Milliseconds are multiplied by 1,000,000. The largest count whose product fits in int64 converts
// exactly, and one more, or any larger count, saturates at nanoseconds::max() instead of
// overflowing.
TEST(CAbiDurations, MillisecondsSaturate) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(c_abi::duration_from_millis(0), nanoseconds(0));
  EXPECT_EQ(c_abi::duration_from_millis(1500), nanoseconds(1'500'000'000));
  EXPECT_EQ(c_abi::duration_from_millis(9'223'372'036'854ull), nanoseconds(9'223'372'036'854'000'000));
  EXPECT_EQ(c_abi::duration_from_millis(9'223'372'036'855ull), nanoseconds::max());
  EXPECT_EQ(c_abi::duration_from_millis(UINT64_MAX), nanoseconds::max());
}

}  // namespace
