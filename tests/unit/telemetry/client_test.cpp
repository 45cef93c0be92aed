/*
 * Tests TelemetryClient batching, timer flushes, closing and bounded flushes against a
 * FakeExporter on the shared test run time. It then tests the leases handed out by the global
 * TelemetryClientManager, which gives one client per key. The last lease releases at once or in
 * the background, depending on whether a run time is current. Each manager test uses its own host
 * names because the manager is process-wide and its state would otherwise carry over.
 */
#include "telemetry/client.hpp"

#include <gtest/gtest.h>

#include "fake_exporter.hpp"
#include "support/refused_memory.hpp"
#include "support/test_runtime.hpp"
#include "telemetry/manager.hpp"

namespace telemetry::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeExporter;

models::TelemetryFrontendLog event(std::string id) {
  return models::TelemetryFrontendLog{.frontend_log_event_id = std::move(id)};
}

std::vector<std::string> ids(const models::TelemetryRequest& request) {
  std::vector<std::string> out;
  // Takes the two characters after the first id":" match, which falls in frontend_log_event_id
  // since workspace_id is followed by a number; so event ids must be two characters, e.g. "e1".
  for (const auto& log : request.proto_logs) out.push_back(log.substr(log.find("id\":\"") + 5, 2));
  return out;
}

// Enables telemetry; the one-hour default interval keeps the timer out of tests that do not pass a
// shorter one.
config::TelemetryConfig settings(std::size_t batch_size, std::chrono::nanoseconds interval = 1h,
                                 std::chrono::nanoseconds close_flush_timeout = 5s) {
  config::TelemetryConfig s;
  s.enabled = true;
  s.batch_size = batch_size;
  s.flush_interval = interval;
  s.close_flush_timeout = close_flush_timeout;
  return s;
}

TEST(TelemetryClient, BatchSizeStartsAFlushOfEverythingQueued) {
  auto exporter = std::make_shared<FakeExporter>();
  auto client = TelemetryClient::create(settings(3), exporter, test_support::shared_test_runtime());
  client->enqueue(event("e1"));
  client->enqueue(event("e2"));
  EXPECT_EQ(client->pending(), 2u);
  client->enqueue(event("e3"));
  // The third enqueue reaches batch size 3 and the flush runs in the background, hence the wait.
  ASSERT_TRUE(exporter->wait_for_batches(1));
  EXPECT_EQ(ids(exporter->batches()[0]), (std::vector<std::string>{"e1", "e2", "e3"}));
  client->close();
  EXPECT_EQ(exporter->batches().size(), 1u);  // nothing left for the closing flush
}

TEST(TelemetryClient, TimerFlushesWhatIsQueued) {
  auto exporter = std::make_shared<FakeExporter>();
  auto client = TelemetryClient::create(settings(100, 20ms), exporter, test_support::shared_test_runtime());
  client->enqueue(event("t1"));
  ASSERT_TRUE(exporter->wait_for_batches(1));
  client->enqueue(event("t2"));
  ASSERT_TRUE(exporter->wait_for_batches(2));
  EXPECT_EQ(ids(exporter->batches()[1]), std::vector<std::string>{"t2"});
  client->close();
}

TEST(TelemetryClient, CloseFlushesOnceAndDropsLaterEvents) {
  auto exporter = std::make_shared<FakeExporter>();
  auto client = TelemetryClient::create(settings(100), exporter, test_support::shared_test_runtime());
  client->enqueue(event("c1"));
  client->close();
  client->close();
  client->enqueue(event("c2"));
  // After close, the late enqueue and this flush do nothing: pending stays 0 and the exporter
  // keeps one batch.
  client->flush_bounded();
  ASSERT_EQ(exporter->batches().size(), 1u);
  EXPECT_EQ(ids(exporter->batches()[0]), std::vector<std::string>{"c1"});
  EXPECT_EQ(client->pending(), 0u);
}

TEST(TelemetryClient, BoundedFlushAbandonsAHangingExport) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->set_mode(FakeExporter::Mode::HangUntilStopped);
  // With a 50ms close timeout, close stops waiting on the hanging export, which already holds the
  // batch, and leaves the queue empty.
  auto client = TelemetryClient::create(settings(100, 1h, 50ms), exporter, test_support::shared_test_runtime());
  client->enqueue(event("h1"));
  client->close();  // returns once the timeout has passed
  EXPECT_EQ(exporter->batches().size(), 1u);
  EXPECT_EQ(client->pending(), 0u);
}

TEST(TelemetryClient, BatchSizeOneWithASlowExportLosesNoEvent) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->set_mode(FakeExporter::Mode::Gate);
  auto client = TelemetryClient::create(settings(1, 1h, 10s), exporter, test_support::shared_test_runtime());
  client->enqueue(event("s1"));
  // Gate mode holds this export open, keeping the flush lock taken while s2 and s3 arrive.
  ASSERT_TRUE(exporter->wait_for_batches(1));
  // The flush lock is taken: these flushes skip and the events wait.
  client->enqueue(event("s2"));
  client->enqueue(event("s3"));
  client->flush_once_if_idle();
  EXPECT_EQ(client->pending(), 2u);
  exporter->open_gate();
  client->close();
  ASSERT_TRUE(exporter->wait_for_batches(2));
  EXPECT_EQ(ids(exporter->batches().back()), (std::vector<std::string>{"s2", "s3"}));
}

TEST(TelemetryClient, BatchSizeFlushesOnTheCallersRunTimeOnceTheCreatorsIsGone) {
  auto exporter = std::make_shared<FakeExporter>();
  auto creator = util::runtime::Runtime::create({.thread_name = "tm-creator", .worker_threads = 1});
  ASSERT_TRUE(creator);
  auto client = TelemetryClient::create(settings(2), exporter, (*creator)->handle());
  (*creator)->shutdown();
  client->enqueue(event("g1"));
  // g1 alone is below batch size 2; g2 is enqueued from inside the shared run time, and the flush
  // there carries both.
  ASSERT_TRUE(util::runtime::block_on_in_runtime(test_support::shared_test_runtime(),
                                                 [&] { client->enqueue(event("g2")); }));
  ASSERT_TRUE(exporter->wait_for_batches(1));
  EXPECT_EQ(ids(exporter->batches()[0]), (std::vector<std::string>{"g1", "g2"}));
  client->close();
}

TEST(TelemetryClientManager, OneClientPerHostUntilTheLastLeaseGoes) {
  auto& manager = manager::TelemetryClientManager::global();
  auto exporter = std::make_shared<FakeExporter>();
  auto other = std::make_shared<FakeExporter>();
  auto runtime = test_support::shared_test_runtime();
  auto first = manager.get_or_create({"mgr-host", "p"}, settings(100), exporter, runtime);
  // Same key as first returns the existing client, so batch size 1 and other are ignored.
  auto second = manager.get_or_create({"mgr-host", "p"}, settings(1), other, runtime);
  auto elsewhere = manager.get_or_create({"MGR-host", "p"}, settings(100), other, runtime);
  auto someone_else = manager.get_or_create({"mgr-host", "q"}, settings(100), other, runtime);
  EXPECT_EQ(first->client(), second->client());
  EXPECT_NE(first->client(), elsewhere->client());
  EXPECT_NE(first->client(), someone_else->client());
  // ref_count counts leases by host alone: first, second and someone_else (key q) make 3, while
  // MGR-host counts apart.
  EXPECT_EQ(manager.ref_count("mgr-host"), 3u);
  someone_else->release();

  // The second session's batch size and exporter have no effect.
  second->client()->enqueue(event("m1"));
  EXPECT_EQ(first->client()->pending(), 1u);

  // After both releases of first, m1 is exported and the count is 1, so the repeated release
  // counts once.
  first->release();
  first->release();
  EXPECT_EQ(exporter->batches().size(), 1u);
  EXPECT_EQ(manager.ref_count("mgr-host"), 1u);
  second->client()->enqueue(event("m2"));
  auto kept = second->client();
  // The last lease for the host closes the client: m2 is flushed, and later enqueues on kept are
  // dropped.
  second->release();
  EXPECT_EQ(manager.ref_count("mgr-host"), 0u);
  EXPECT_EQ(exporter->batches().size(), 2u);
  kept->enqueue(event("m3"));  // closed: dropped
  EXPECT_EQ(kept->pending(), 0u);

  auto third = manager.get_or_create({"mgr-host", "p"}, settings(100), other, runtime);
  // A lease taken after the count reached zero gets a fresh client.
  EXPECT_NE(third->client(), kept);
  third->release();
  elsewhere->release();
  EXPECT_TRUE(other->batches().empty());
}

TEST(TelemetryClientManager, ALeaseDroppedOutsideARunTimeLetsGoAtOnce) {
  auto& manager = manager::TelemetryClientManager::global();
  auto exporter = std::make_shared<FakeExporter>();
  auto lease = manager.get_or_create({"drop-host", "p"}, settings(100), exporter, test_support::shared_test_runtime());
  std::weak_ptr<TelemetryClient> client = lease->client();
  lease->client()->enqueue(event("d1"));
  // No run time is current on the test thread, so the release completes inside reset: the count is
  // zero, the client destroyed and d1 never exported.
  lease.reset();
  EXPECT_EQ(manager.ref_count("drop-host"), 0u);
  EXPECT_TRUE(client.expired());
  EXPECT_TRUE(exporter->batches().empty());
}

// Finding out that no run time is current takes memory too; a release in a
// destructor throws nothing when it is refused.
TEST(TelemetryClientManager, ALeaseDroppedOutsideARunTimeWithoutMemoryLetsGoAtOnce) {
  auto& manager = manager::TelemetryClientManager::global();
  auto exporter = std::make_shared<FakeExporter>();
  auto lease = manager.get_or_create({"oom-host", "p"}, settings(100), exporter, test_support::shared_test_runtime());
  std::weak_ptr<TelemetryClient> client = lease->client();
  {
    // Refuses every allocation on this thread for the scope, including what the release itself
    // needs.
    test_support::RefusedMemory refused;
    lease.reset();
  }
  // At least one allocation was refused during the release, yet the lease still let go.
  EXPECT_GT(test_support::RefusedMemory::refusals(), 0);
  EXPECT_EQ(manager.ref_count("oom-host"), 0u);
  EXPECT_TRUE(client.expired());
}

TEST(TelemetryClientManager, ALeaseDroppedInsideARunTimeReleasesInTheBackground) {
  auto& manager = manager::TelemetryClientManager::global();
  auto exporter = std::make_shared<FakeExporter>();
  auto runtime = test_support::shared_test_runtime();
  auto lease = manager.get_or_create({"bg-host", "p"}, settings(100), exporter, runtime);
  lease->client()->enqueue(event("b1"));
  // The lease is moved into a task so its destructor runs on a worker; dropped.get waits only for
  // that task, and the background flush is awaited through wait_for_batches.
  auto dropped = runtime.spawn([lease = std::move(lease)]() mutable { lease.reset(); });
  dropped.get();
  ASSERT_TRUE(exporter->wait_for_batches(1));
  EXPECT_EQ(ids(exporter->batches()[0]), std::vector<std::string>{"b1"});
}

}  // namespace
}  // namespace telemetry::client
