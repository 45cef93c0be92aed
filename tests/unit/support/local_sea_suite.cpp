/*
 * Gives a suite one shared service and one two-worker run time, freed in TearDownTestSuite.
 * start_service must run in SetUpTestSuite before any test uses sea_ or runtime_. A failed ASSERT
 * returns early and leaves the later pointer null.
 */
#include "support/local_sea_suite.hpp"

namespace test_support {

LocalSeaProcess* LocalSeaSuite::sea_ = nullptr;
std::shared_ptr<util::runtime::Runtime>* LocalSeaSuite::runtime_ = nullptr;

void LocalSeaSuite::start_service(const char* thread_name) {
  auto started = LocalSeaProcess::start();
  ASSERT_TRUE(started) << started.error();
  // The suite owns the raw pointer until teardown deletes it.
  sea_ = started->release();
  auto runtime = util::runtime::Runtime::create({.thread_name = thread_name, .worker_threads = 2});
  ASSERT_TRUE(runtime) << runtime.error().to_string();
  runtime_ = new std::shared_ptr<util::runtime::Runtime>(*runtime);
}

void LocalSeaSuite::TearDownTestSuite() {
  delete runtime_;
  runtime_ = nullptr;
  delete sea_;
  sea_ = nullptr;
}

bool LocalSeaSuite::background_done() { return test_support::background_done((*runtime_)->handle()); }

}  // namespace test_support
