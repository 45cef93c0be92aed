// Releases under refused memory: a guard that would send a cancel, run by
// a destructor while memory is refused, throws nothing (a throw there ends
// the process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <new>

#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "statement/statement.hpp"
#include "support/eventually.hpp"
#include "support/refused_memory.hpp"
#include "support/transport_stub.hpp"
#include "telemetry/runtime.hpp"

namespace {

using test_support::RefusedMemory;

// Long enough that a copy of it needs memory of its own.
const std::string kStatementId = "01f0a1b2-c3d4-e5f6-0718-293a4b5c6d7e";

// Names the statement, then fails the execution; from the failure on, the
// executing thread is refused memory when `refuse` is set.
class FailingTransport final : public test_support::TransportStub {
 public:
  explicit FailingTransport(bool refuse) : refuse_(refuse) {}
  Result<client::transport::ExecuteResult> execute_statement(std::string_view, std::string_view,
                                                             const types::sea::ExecuteParams& params,
                                                             client::transport::TimeoutMode,
                                                             std::stop_token) override {
    params.statement_id_slot->set(kStatementId);
    auto failed = Err(kernel_error::Error::internal().message("the execution failed"));
    if (refuse_) RefusedMemory::arm();
    return failed;
  }
  Status cancel_statement(std::string_view statement_id, std::stop_token) override {
    std::lock_guard lock(mutex_);
    cancelled_.emplace_back(statement_id);
    return {};
  }
  std::vector<std::string> cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  const bool refuse_;
  mutable std::mutex mutex_;
  std::vector<std::string> cancelled_;
};

class RefusedMemoryRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = util::runtime::Runtime::create({.thread_name = "refused-test", .worker_threads = 1});
    ASSERT_TRUE(created) << created.error().to_string();
    runtime_ = *created;
  }
  session::Session make_session(std::shared_ptr<client::transport::Transport> transport) {
    return session::Session(std::make_shared<session::SessionInner>(
        runtime_->handle(), config::SessionConfig{}, "sess-1", std::move(transport),
        std::make_shared<telemetry::runtime::TelemetryRuntime>()));
  }
  std::shared_ptr<util::runtime::Runtime> runtime_;
};

TEST_F(RefusedMemoryRelease, MidExecuteCancelGuardThrowsNothingWhenItsCopyOfTheIdIsRefused) {
  auto transport = std::make_shared<FailingTransport>(true);
  auto session = make_session(transport);
  statement::mutable_::Statement statement(session);
  statement.spec.sql("SELECT 1");
  // The refusal meets the execution first; the guard's release during that
  // unwinding is what must not throw.
  bool threw = false;
  {
    RefusedMemory refused(false);  // the transport arms it
    try {
      (void)statement.execute();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  EXPECT_TRUE(transport->cancelled().empty());  // no memory for the cancel's task either
}

TEST_F(RefusedMemoryRelease, MidExecuteCancelGuardCancelsAFailedExecutionWithMemory) {
  auto transport = std::make_shared<FailingTransport>(false);
  auto session = make_session(transport);
  statement::mutable_::Statement statement(session);
  statement.spec.sql("SELECT 1");
  auto executed = statement.execute();
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().message_text, "the execution failed");
  EXPECT_TRUE(test_support::eventually([&] { return transport->cancelled().size() == 1; }));
  EXPECT_THAT(transport->cancelled(), ::testing::ElementsAre(kStatementId));
}

}  // namespace
