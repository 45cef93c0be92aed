#pragma once
// A UTC clock the test moves by hand, shared by copies.
#include <atomic>
#include <chrono>
#include <memory>

#include "auth/oauth/token.hpp"

namespace auth_test {

class FakeClock {
 public:
  auth::oauth::token::UtcClock clock() const {
    return [now = now_] { return auth::oauth::token::UtcTime(std::chrono::nanoseconds(now->load())); };
  }
  auth::oauth::token::UtcTime now() const { return clock()(); }
  void advance(std::chrono::seconds by) { *now_ += std::chrono::nanoseconds(by).count(); }

 private:
  // 2027-01-15T08:00:00Z
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::seconds(1'800'000'000)).count());
};

}  // namespace auth_test
