#pragma once
// A test suite that shares one local SEA service and one run time among its
// tests: `sea_` and `runtime_` live from SetUpTestSuite to TearDownTestSuite.
#include <memory>

#include <gtest/gtest.h>

#include "support/local_sea_process.hpp"
#include "support/test_runtime.hpp"
#include "runtime/runtime.hpp"

namespace test_support {

class LocalSeaSuite : public ::testing::Test {
 protected:
  // Call from the suite's SetUpTestSuite; the run time's workers carry `thread_name`.
  static void start_service(const char* thread_name);
  static void TearDownTestSuite();
  // Waits until the background work on the suite's run time (closes, cancels) has ended.
  static bool background_done();

  static LocalSeaProcess* sea_;
  static std::shared_ptr<util::runtime::Runtime>* runtime_;
};

}  // namespace test_support
