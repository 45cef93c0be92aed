#pragma once
// The telemetry client of one host: a queue of events, flushed as one batch
// by a timer, when the queue reaches the batch size, and (bounded by the
// close-flush timeout) when sessions finish. At most one flush runs at a time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "config/telemetry_config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "telemetry/exporter.hpp"
#include "telemetry/models.hpp"

namespace telemetry::client {

class TelemetryClient : public std::enable_shared_from_this<TelemetryClient> {
 public:
  // Starts the timer on `runtime`, where the batch-size flushes run as well.
  // Requires a non-zero flush interval.
  static std::shared_ptr<TelemetryClient> create(const config::TelemetryConfig& settings,
                                                 std::shared_ptr<exporter::TelemetryExporter> exporter,
                                                 util::runtime::Handle runtime);
  // Stops the timer; never waits.
  ~TelemetryClient();
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  // Queues the event; dropped once the client is closing. Never blocks.
  void enqueue(models::TelemetryFrontendLog event);
  std::vector<models::TelemetryFrontendLog> drain_pending();

  // One flush, unless another flush is running.
  void flush_once_if_idle(std::stop_token stop = {});
  // One flush, after a running one has ended.
  void flush_once_wait(std::stop_token stop = {});
  // flush_once_wait within the close-flush timeout: when that runs out the
  // flush is abandoned (its events are lost). Nothing once closed.
  void flush_bounded(std::stop_token stop = {});
  // Stops the timer and flushes one last time (bounded); then aborts any
  // flush still under way, so nothing of the client runs after it. Later
  // calls return at once.
  void close(std::stop_token stop = {});

  std::size_t pending() const { return pending_.load(); }

  // Use create.
  TelemetryClient(const config::TelemetryConfig& settings, std::shared_ptr<exporter::TelemetryExporter> exporter,
                  util::runtime::Handle runtime);

 private:
  enum : std::uint8_t { kOpen = 0, kClosing = 1, kClosed = 2 };
  void flush_with_permit(util::runtime::SemaphorePermit permit, std::stop_token stop);

  const util::runtime::Handle runtime_;
  const std::chrono::nanoseconds flush_interval_;
  const std::chrono::nanoseconds close_flush_timeout_;
  const std::size_t batch_size_;
  const std::shared_ptr<exporter::TelemetryExporter> exporter_;

  std::mutex queue_mutex_;
  std::vector<models::TelemetryFrontendLog> queue_;
  std::atomic<std::size_t> pending_{0};
  const util::runtime::Semaphore flush_lock_{1};
  std::mutex timer_mutex_;
  std::optional<util::runtime::JoinHandle<void>> timer_;
  std::atomic<std::uint8_t> closed_state_{kOpen};
  // Requested at the end of close: ends every export still running.
  std::stop_source closed_stop_;
};

}  // namespace telemetry::client
