#pragma once
// A run time shared by the tests of one binary, for background tasks.
#include <arrow/memory_pool.h>
#include <gtest/gtest.h>

#include "util/runtime/runtime.hpp"

namespace test_support {

inline util::runtime::Handle shared_test_runtime() {
  // Arrow's default pool must outlive the run time: statics die in reverse
  // order, and a background task may still be decoding when the process exits.
  arrow::default_memory_pool();
  static auto runtime = [] {
    auto created = util::runtime::Runtime::create({.thread_name = "test-runtime", .worker_threads = 2});
    EXPECT_TRUE(created);
    return *created;
  }();
  return runtime->handle();
}

}  // namespace test_support
