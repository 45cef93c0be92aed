#pragma once
// Waiting in tests for background work that reports nothing to wait on.
#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` until it holds (true) or `limit` passes (false).
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
