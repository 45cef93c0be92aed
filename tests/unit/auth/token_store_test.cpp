/*
 * Tests TokenStore, which keeps one OAuthToken and runs a caller-given refresh step when the token
 * is missing or expired. Issuer builds steps that count their runs and issue numbered tokens
 * stamped with a FakeClock, so each test moves time and checks which token comes back and how many
 * steps ran. With a 3600 s lifetime the tests treat 1201 s left as fresh, 600 s as stale and 39 s
 * as expired. A stale token is returned at once while one renewal runs on the current run time,
 * and an expired one is refreshed on the calling thread. Concurrent callers share one refresh, and
 * a failed background renewal pauses renewals for kRenewalRetryDelay.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "auth/fake_clock.hpp"
#include "auth/oauth/token_store.hpp"
#include "logging/testing.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using auth::oauth::token::OAuthToken;
using auth::oauth::token::UtcTime;
using auth::oauth::token_store::TokenStore;
using auth_test::FakeClock;
using kernel_error::Error;

namespace {

// How long a call given a stale token may take before the test counts it as blocked on the
// renewal.
constexpr auto kPrompt = 10s;

// A refresh step that counts its runs and hands out "token-1", "token-2", ...
struct Issuer {
  FakeClock clock;
  // Shared through a pointer, so every step made by one Issuer adds to the same counter even after
  // being moved into the store.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  // The token is stamped with clock.now() when the step runs, so its lifetime in seconds counts
  // from the refresh, not from when the step was made.
  auth::oauth::token_store::RefreshStep step(std::int64_t lifetime = 3600) {
    return [clock = clock, runs = runs, lifetime]() -> Result<OAuthToken> {
      int n = ++*runs;
      return OAuthToken::new_("token-" + std::to_string(n), "Bearer", lifetime, std::nullopt, {}, clock.now());
    };
  }
};

// Always fails with an Unauthenticated error carrying message; it counts its runs only when a
// counter is given.
auth::oauth::token_store::RefreshStep failing(std::string message, std::shared_ptr<std::atomic<int>> runs = nullptr) {
  return [message = std::move(message), runs]() -> Result<OAuthToken> {
    if (runs) ++*runs;
    return Err(Error::unauthenticated().message(message));
  };
}

// EXPECT_TRUE records a failure but lets the test go on, and value_or then returns a null pointer.
std::shared_ptr<util::runtime::Runtime> runtime() {
  auto rt = util::runtime::Runtime::create({.thread_name = "store-test", .worker_threads = 2});
  EXPECT_TRUE(rt.has_value());
  return rt.value_or(nullptr);
}

// Folds success and failure into one string, so a single comparison checks both the outcome and
// the token or message.
std::string access(const Result<OAuthToken>& token) {
  return token ? token->access_token : "error: " + token.error().message_text;
}

}  // namespace

TEST(TokenStore, EmptyStoreRefreshesOnceThenServesTheFreshToken) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  issuer.clock.advance(2399s);  // 1201 s left: still fresh
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  EXPECT_EQ(*issuer.runs, 1);
  // After the refresh, the debug text must hide the access token, show the refreshing flag as
  // false and never contain "token-1".
  EXPECT_THAT(store.debug_string(), testing::StartsWith("TokenStore { token: Some(OAuthToken { access_token: "
                                                        "\"[REDACTED]\""));
  EXPECT_THAT(store.debug_string(), testing::EndsWith("refreshing: false }"));
  EXPECT_THAT(store.debug_string(), testing::Not(testing::HasSubstr("token-1")));
}

TEST(TokenStore, ExpiredTokenIsRefreshedOnTheCallingThread) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  ASSERT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  // 3561 s into a 3600 s lifetime leaves 39 s, which the expectation treats as expired, so the
  // step runs again on this thread.
  issuer.clock.advance(3561s);  // 39 s left
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-2");
  EXPECT_EQ(*issuer.runs, 2);
}

TEST(TokenStore, FailedRefreshReturnsTheStepErrorAndKeepsTheSlot) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  auto first = store.get_or_refresh(failing("no grant"));
  ASSERT_FALSE(first.has_value());
  // The caller gets the step's own error code and message unchanged.
  EXPECT_EQ(first.error().code, kernel_error::ErrorCode::Unauthenticated);
  EXPECT_EQ(first.error().message_text, "no grant");
  // The flag was cleared: the next call refreshes again.
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
}

TEST(TokenStore, ConcurrentCallersOnAnEmptyStoreShareOneRefresh) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  std::promise<void> release;
  auto released = release.get_future().share();
  // The latch tells the test thread that the first refresh has started, so the second caller finds
  // a refresh in progress.
  std::latch started(1);
  auto slow = [&, step = issuer.step()]() mutable -> Result<OAuthToken> {
    started.count_down();
    released.wait();
    return step();
  };
  auto first = std::async(std::launch::async, [&] { return store.get_or_refresh(std::move(slow)); });
  started.wait();
  // The second caller passes a step of its own, but the run count of 1 shows it waits for the
  // first refresh instead of running it.
  auto second = std::async(std::launch::async, [&] { return store.get_or_refresh(issuer.step()); });
  std::this_thread::sleep_for(20ms);  // lets the second caller reach its wait (not required for the outcome)
  release.set_value();
  EXPECT_EQ(access(first.get()), "token-1");
  EXPECT_EQ(access(second.get()), "token-1");
  EXPECT_EQ(*issuer.runs, 1);
}

TEST(TokenStore, WaiterOfAFailedFirstRefreshGetsNoTokenError) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch started(1);
  auto runner = std::async(std::launch::async, [&] {
    return store.get_or_refresh([&]() -> Result<OAuthToken> {
      started.count_down();
      released.wait();
      return Err(Error::unauthenticated().message("denied"));
    });
  });
  started.wait();
  // The waiter gets neither the runner's error nor a token but a non-retryable InvalidArgument
  // error, because no token exists after the failed refresh.
  auto waiter = std::async(std::launch::async, [&] { return store.wait_for_refresh(); });
  release.set_value();
  auto own = runner.get();
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message_text, "denied");
  auto waited = waiter.get();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_FALSE(waited.error().retryable);
  EXPECT_EQ(waited.error().message_text, "token refresh failed: no token available after refresh");
}

TEST(TokenStore, WaitForAnotherRefreshEndsWhenStopped) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch started(1);
  auto runner = std::async(std::launch::async, [&] {
    return store.get_or_refresh([&, step = issuer.step()]() mutable -> Result<OAuthToken> {
      started.count_down();
      released.wait();
      return step();
    });
  });
  started.wait();
  std::stop_source stop;
  // This caller's refresh is held by the first one, and requesting stop must end its wait with
  // Cancelled while that refresh is still blocked.
  auto waiter = std::async(std::launch::async, [&] { return store.get_or_refresh(issuer.step(), stop.get_token()); });
  stop.request_stop();
  auto waited = waiter.get();  // ends while the refresh still runs
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, kernel_error::ErrorCode::Cancelled);
  release.set_value();
  // The held refresh still finishes and stores token-1, with one run in all.
  EXPECT_EQ(access(runner.get()), "token-1");
  EXPECT_EQ(*issuer.runs, 1);
}

TEST(TokenStore, WaiterAfterAFailedRefreshGetsThePreviousTokenUnchecked) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  ASSERT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  issuer.clock.advance(4000s);  // long expired
  EXPECT_FALSE(store.get_or_refresh(failing("down")).has_value());
  // wait_for_refresh returns the kept token-1 even though it expired long ago, with no refresh of
  // its own.
  EXPECT_EQ(access(store.wait_for_refresh()), "token-1");
}

TEST(TokenStore, StaleTokenIsServedAtOnceWhileOneBackgroundRenewalRuns) {
  auto rt = runtime();
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  ASSERT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  issuer.clock.advance(3000s);  // 600 s left: stale

  std::promise<void> release;
  auto released = release.get_future().share();
  auto blocked_step = [&] {
    // Each call gets a new step, but all share the released future, so whichever one runs stays
    // blocked until release.
    return [released, step = issuer.step()]() mutable -> Result<OAuthToken> {
      released.wait();
      return step();
    };
  };
  std::vector<util::runtime::JoinHandle<std::string>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(rt->handle().spawn([&] { return access(store.get_or_refresh(blocked_step())); }));
  for (auto& call : calls) {
    ASSERT_TRUE(call.wait_for(kPrompt)) << "a stale token must not wait for its renewal";
    EXPECT_EQ(call.get().value(), "token-1");
  }
  release.set_value();
  // The renewal's token replaces the stale one once the refresh has ended.
  EXPECT_EQ(access(store.wait_for_refresh()), "token-2");
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-2");
  // Two runs in all: the first refresh and a single renewal shared by all ten calls.
  EXPECT_EQ(*issuer.runs, 2);
}

TEST(TokenStore, FailedBackgroundRenewalIsSilentUntilTheTokenExpires) {
  auto rt = runtime();
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  ASSERT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  issuer.clock.advance(3000s);
  // Captures log output to check that a failed renewal logs no warning or error.
  auto capture = logging::testing::capture();
  auto failed_runs = std::make_shared<std::atomic<int>>(0);
  // block_on_in_runtime makes rt current on the calling thread, which a background renewal needs.
  auto stale = util::runtime::block_on_in_runtime(rt->handle(), [&] {
    return store.get_or_refresh(failing("renewal down", failed_runs));
  });
  EXPECT_EQ(access(stale), "token-1");
  EXPECT_EQ(access(store.wait_for_refresh()), "token-1");  // renewal over, stale token kept
  EXPECT_EQ(*failed_runs, 1);
  EXPECT_THAT(capture.messages(logging::Level::Warn), testing::IsEmpty());
  EXPECT_THAT(capture.messages(logging::Level::Error), testing::IsEmpty());

  // 590 s more leaves 10 s, which counts as expired, so the failing step runs on this thread and
  // its error replaces the stale token.
  issuer.clock.advance(590s);  // 10 s left: expired
  auto expired = store.get_or_refresh(failing("still down"));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message_text, "still down");
}

TEST(TokenStore, StaleTokenWithoutUsableRunTimeIsServedAndTheFlagCleared) {
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  ASSERT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  issuer.clock.advance(3000s);

  // No run time current on this thread.
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  EXPECT_THAT(store.debug_string(), testing::EndsWith("refreshing: false }"));

  // A run time that has shut down cancels the renewal; the flag must not stay set.
  auto rt = runtime();
  auto handle = rt->handle();
  // The handle outlives the shut-down run time; using it must cancel the renewal and still return
  // the stale token.
  rt->shutdown();
  auto stale = util::runtime::block_on_in_runtime(handle, [&] { return store.get_or_refresh(issuer.step()); });
  EXPECT_EQ(access(stale), "token-1");
  EXPECT_THAT(store.debug_string(), testing::EndsWith("refreshing: false }"));
  // Neither stale call ran a renewal step: the only run is the first refresh.
  EXPECT_EQ(*issuer.runs, 1);
}

TEST(TokenStore, StaleTokenIsRenewedWithTheRenewStepAndOnlyAnInvalidOneWithTheRefreshStep) {
  auto rt = runtime();
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  auto renewals = std::make_shared<std::atomic<int>>(0);
  auto call = [&](auth::oauth::token_store::RefreshStep refresh, auth::oauth::token_store::RefreshStep renew) {
    return util::runtime::block_on_in_runtime(
        rt->handle(), [&] { return store.get_or_refresh(std::move(refresh), std::move(renew)); });
  };
  // An empty store uses the refresh step only; the renew step is never run.
  ASSERT_EQ(access(call(issuer.step(), failing("renewal down", renewals))), "token-1");
  EXPECT_EQ(*renewals, 0);

  issuer.clock.advance(3000s);  // 600 s left: stale, renewed in the background by the renew step
  // For a stale token only the renew step runs, in the background; its failure keeps token-1 and
  // the refresh step is never run.
  EXPECT_EQ(access(call(failing("login", refreshes), failing("renewal down", renewals))), "token-1");
  EXPECT_EQ(access(store.wait_for_refresh()), "token-1");
  EXPECT_EQ(*renewals, 1);
  EXPECT_EQ(*refreshes, 0);
  // Moving past the retry delay ends the pause, so the next stale call starts a renewal that
  // stores token-2.
  issuer.clock.advance(auth::oauth::token_store::kRenewalRetryDelay);  // the next renewal may start
  EXPECT_EQ(access(call(failing("login", refreshes), issuer.step())), "token-1");
  EXPECT_EQ(access(store.wait_for_refresh()), "token-2");

  issuer.clock.advance(3570s);  // 30 s left: expired, so the refresh step runs on this thread
  // 30 s left on token-2 counts as expired, so the refresh step runs on this thread and the renew
  // step is not called.
  EXPECT_EQ(access(call(issuer.step(), failing("renewal down", renewals))), "token-3");
  EXPECT_EQ(*renewals, 1);
}

TEST(TokenStore, AfterAFailedRenewalTheStaleTokenServesWithoutRenewalsForTheRetryDelay) {
  using auth::oauth::token_store::kRenewalRetryDelay;
  auto rt = runtime();
  Issuer issuer;
  TokenStore store(issuer.clock.clock());
  ASSERT_EQ(access(store.get_or_refresh(issuer.step())), "token-1");
  issuer.clock.advance(3000s);  // 600 s left: stale
  auto renewals = std::make_shared<std::atomic<int>>(0);
  // 16 threads, 10 calls each; every renewal ends before the next call. The
  // last call of each thread returns `last`.
  auto call_from_threads = [&](auto step, std::string last = "token-1") {
    std::vector<util::runtime::JoinHandle<std::string>> calls;
    for (int i = 0; i < 16; ++i)
      calls.push_back(rt->handle().spawn([&] {
        std::string got;
        for (int n = 0; n < 10; ++n) {
          // Each call makes a new step, and waiting for the refresh after it makes each renewal
          // end before the next call, so the renewal counts are exact.
          got = access(store.get_or_refresh(step()));
          (void)store.wait_for_refresh();
        }
        return got;
      }));
    for (auto& call : calls) EXPECT_EQ(call.get().value(), last);
  };
  auto fails = [&] { return failing("renewal down", renewals); };

  call_from_threads(fails);
  EXPECT_EQ(*renewals, 1);
  issuer.clock.advance(kRenewalRetryDelay - 1s);
  call_from_threads(fails);
  // One second before the retry delay ends, 160 stale calls start no renewal.
  EXPECT_EQ(*renewals, 1);
  issuer.clock.advance(1s);  // one more try, then a rest again
  call_from_threads(fails);
  // Once the delay has passed, one more renewal runs and fails, starting a new pause.
  EXPECT_EQ(*renewals, 2);

  // A token stored by a renewal ends the rest.
  issuer.clock.advance(kRenewalRetryDelay);
  // The renewal stores token-2 with a 100 s lifetime, which every thread then returns.
  call_from_threads([&] { return issuer.step(100); }, "token-2");
  issuer.clock.advance(55s);  // 45 s left: stale
  call_from_threads(fails, "token-2");
  // With 45 s left, token-2 is stale and this failing renewal is the third run.
  EXPECT_EQ(*renewals, 3);
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-2");

  // Expired within the rest: refreshed on the calling thread at once, as always.
  issuer.clock.advance(10s);
  // 35 s left counts as expired, so the refresh runs on the calling thread despite the pause.
  EXPECT_EQ(access(store.get_or_refresh(issuer.step())), "token-3");
}
