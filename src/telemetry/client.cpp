#include "telemetry/client.hpp"

#include <stdexcept>

#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "util/catch_all.hpp"

namespace telemetry::client {

namespace {

constexpr std::string_view kTarget = "selvandrix_sql_kernel::telemetry::exporter";

}  // namespace

std::shared_ptr<TelemetryClient> TelemetryClient::create(const config::TelemetryConfig& settings,
                                                         std::shared_ptr<exporter::TelemetryExporter> exporter,
                                                         util::runtime::Handle runtime) {
  auto client = std::make_shared<TelemetryClient>(settings, std::move(exporter), std::move(runtime));
  // The timer holds the client only weakly: a dropped client ends it at its next tick.
  std::weak_ptr<TelemetryClient> weak = client;
  auto interval = client->flush_interval_;
  auto timer = client->runtime_.spawn([weak, interval](std::stop_token stop) {
    while (util::runtime::sleep_for(interval, stop)) {
      auto client = weak.lock();
      if (!client || client->closed_state_.load() != kOpen) return;
      client->flush_once_if_idle(stop);
    }
  });
  std::lock_guard lock(client->timer_mutex_);
  client->timer_.emplace(std::move(timer));
  return client;
}

TelemetryClient::TelemetryClient(const config::TelemetryConfig& settings,
                                 std::shared_ptr<exporter::TelemetryExporter> exporter, util::runtime::Handle runtime)
    : runtime_(std::move(runtime)),
      flush_interval_(settings.flush_interval),
      close_flush_timeout_(settings.close_flush_timeout),
      batch_size_(settings.batch_size),
      exporter_(std::move(exporter)) {
  if (flush_interval_ <= std::chrono::nanoseconds::zero())
    throw std::logic_error(
        "TelemetryClient requires a non-zero flush interval; TelemetryRuntime should filter invalid configs");
}

TelemetryClient::~TelemetryClient() {
  if (timer_) timer_->request_stop();
}

void TelemetryClient::enqueue(models::TelemetryFrontendLog event) {
  if (closed_state_.load() != kOpen) return;
  std::size_t pending;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(event));
    pending = pending_.fetch_add(1) + 1;
  }
  if (pending < batch_size_) return;
  // A flush under way leaves these events to the next one: no task then
  // (a task per event would cost every query behind a hanging export).
  auto permit = flush_lock_.try_acquire();
  if (!permit) return;
  // Once the creating session's run time is gone, the caller's takes over,
  // so that the queue stays bounded by the batch size.
  auto runtime = runtime_;
  if (runtime.is_shutdown())
    if (auto current = util::runtime::Handle::try_current()) runtime = *current;
  try {
    runtime.spawn([client = shared_from_this(), permit = std::move(*permit)](std::stop_token stop) mutable {
      client->flush_with_permit(std::move(permit), stop);
    });
  } KERNEL_CATCH_ALL {
    // The events wait for the next flush.
  }
}

std::vector<models::TelemetryFrontendLog> TelemetryClient::drain_pending() {
  std::lock_guard lock(queue_mutex_);
  auto drained = std::exchange(queue_, {});
  pending_.fetch_sub(drained.size());
  return drained;
}

void TelemetryClient::flush_once_if_idle(std::stop_token stop) {
  if (auto permit = flush_lock_.try_acquire()) flush_with_permit(std::move(*permit), std::move(stop));
}

void TelemetryClient::flush_once_wait(std::stop_token stop) {
  if (auto permit = flush_lock_.acquire(stop)) flush_with_permit(std::move(*permit), std::move(stop));
}

void TelemetryClient::flush_with_permit(util::runtime::SemaphorePermit, std::stop_token stop) {
  auto events = drain_pending();
  if (events.empty()) return;
  // The export ends on the caller's stop request or on the client's close.
  std::stop_source export_stop;
  std::stop_callback on_stop(stop, [&export_stop] { export_stop.request_stop(); });
  std::stop_callback on_close(closed_stop_.get_token(), [&export_stop] { export_stop.request_stop(); });
  auto exported = exporter_->export_(models::TelemetryRequest::from_logs(events), export_stop.get_token());
  if (!exported)
    logging::emit(logging::Level::Debug, kTarget, "failed to export telemetry batch",
                  {{"error", exported.error().to_string()}});
}

void TelemetryClient::flush_bounded(std::stop_token stop) {
  if (closed_state_.load() == kClosed) return;
  // The flush runs as a task so that the wait can give up on it; stopping the
  // task aborts its export at once and gives the flush lock back.
  auto runtime = util::runtime::Handle::try_current();
  auto flush = (runtime ? *runtime : runtime_).spawn_blocking(
      [client = shared_from_this()](std::stop_token task_stop) { client->flush_once_wait(task_stop); });
  if (!flush.wait_for(close_flush_timeout_, stop)) flush.request_stop();
}

void TelemetryClient::close(std::stop_token stop) {
  std::uint8_t expected = kOpen;
  if (!closed_state_.compare_exchange_strong(expected, kClosing)) return;
  {
    std::lock_guard lock(timer_mutex_);
    if (auto timer = std::exchange(timer_, std::nullopt)) timer->request_stop();
  }
  flush_bounded(std::move(stop));
  closed_state_.store(kClosed);
  closed_stop_.request_stop();
}

}  // namespace telemetry::client
