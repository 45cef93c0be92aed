/*
 * Creates one two-worker run time on first request, guarded by a mutex, and hands out handles to
 * it; a gtest global environment takes it out when the test run ends and shuts it down.
 */
#include "support/test_runtime.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace test_support {
namespace {

std::mutex runtime_mutex;
std::shared_ptr<util::runtime::Runtime> runtime;

class SharedRuntimeEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    std::shared_ptr<util::runtime::Runtime> ending;
    {
      std::lock_guard lock(runtime_mutex);
      ending = std::move(runtime);
    }
    // Shutdown runs after the lock is released, so the mutex is not held for the up to ten seconds
    // it may take.
    if (ending) ending->shutdown_timeout(std::chrono::seconds(10));
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SharedRuntimeEnvironment);

}  // namespace

util::runtime::Handle shared_test_runtime() {
  std::lock_guard lock(runtime_mutex);
  if (!runtime) {
    auto created = util::runtime::Runtime::create({.thread_name = "test-runtime", .worker_threads = 2});
    EXPECT_TRUE(created);
    runtime = *created;
  }
  return runtime->handle();
}

bool background_done(const util::runtime::Handle& runtime) {
  return runtime.wait_idle(util::runtime::Clock::now() + std::chrono::seconds(20));
}

}  // namespace test_support
