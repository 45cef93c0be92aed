#pragma once
// A suite that shares one local SEA service among its tests and gives each
// test a fresh service state and an HTTP client with quick Auth retries.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/http/client.hpp"
#include "support/local_sea_process.hpp"

namespace auth_test {

class ServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = test_support::LocalSeaProcess::start();
    if (started)
      sea_ = started->release();
    else
      start_error_ = started.error();
  }
  static void TearDownTestSuite() {
    delete sea_;
    sea_ = nullptr;
  }

  void SetUp() override {
    using namespace std::chrono_literals;
    ASSERT_NE(sea_, nullptr) << start_error_;
    sea_->reset();
    client::retry::RetryConfig quick{.min_wait = 10ms, .max_wait = 20ms, .overall_timeout = 10s, .max_retries = 1};
    auto made = client::http::SelvandrixHttpClient::new_({}, client::retry::build_retry_configs(quick, {}));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    client_ = *made;
  }

  // Journal entries whose path is `path`.
  std::vector<test_support::JournalEntry> requests_to(const std::string& path) const {
    std::vector<test_support::JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.path == path) out.push_back(std::move(entry));
    return out;
  }

  void register_client(const std::string& json_spec) const {
    auto answer = sea_->control("POST", "clients", json_spec);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // The service's answer to a session creation with this Authorization value
  // and further header lines.
  long api_status(const std::string& authorization, std::vector<std::string> header_lines = {}) const {
    header_lines.push_back("Authorization: " + authorization);
    header_lines.push_back("Content-Type: application/json");
    return sea_->request("POST", sea_->base_url() + "/api/2.0/sql/sessions",
                         R"({"warehouse_id":")" + sea_->warehouse_id() + R"("})", header_lines)
        .status;
  }

  static inline test_support::LocalSeaProcess* sea_ = nullptr;
  static inline std::string start_error_;
  std::shared_ptr<client::http::SelvandrixHttpClient> client_;
};

}  // namespace auth_test
