#include "telemetry/manager.hpp"

namespace telemetry::manager {

namespace {

void release_now(TelemetryClientManager& manager, const std::string& host, client::TelemetryClient& client,
                 std::stop_token stop) {
  client.flush_bounded(stop);
  if (auto last = manager.release_ref(host)) last->close(stop);
}

}  // namespace

TelemetryClientLease::~TelemetryClientLease() {
  if (released_.exchange(true)) return;
  if (auto runtime = util::runtime::Handle::try_current(); runtime && !runtime->is_shutdown()) {
    try {
      runtime->spawn([host = host_, client = client_, &manager = manager_](std::stop_token stop) {
        release_now(manager, host, *client, stop);
      });
      return;
    } catch (...) {
    }
  }
  // The queued events of a last client are lost.
  manager_.release_ref(host_);
}

void TelemetryClientLease::release(std::stop_token stop) {
  if (released_.exchange(true)) return;
  release_now(manager_, host_, *client_, std::move(stop));
}

TelemetryClientManager& TelemetryClientManager::global() {
  static auto* manager = new TelemetryClientManager;
  return *manager;
}

std::unique_ptr<TelemetryClientLease> TelemetryClientManager::get_or_create(
    const std::string& host, const config::TelemetryConfig& settings,
    std::shared_ptr<exporter::TelemetryExporter> exporter, util::runtime::Handle runtime) {
  std::lock_guard lock(mutex_);
  auto& holder = clients_[host];
  if (!holder.client) holder.client = client::TelemetryClient::create(settings, std::move(exporter), std::move(runtime));
  ++holder.ref_count;
  return std::make_unique<TelemetryClientLease>(host, holder.client, *this);
}

std::shared_ptr<client::TelemetryClient> TelemetryClientManager::release_ref(const std::string& host) {
  std::lock_guard lock(mutex_);
  auto found = clients_.find(host);
  if (found == clients_.end()) return nullptr;
  if (found->second.ref_count > 1) {
    --found->second.ref_count;
    return nullptr;
  }
  auto client = std::move(found->second.client);
  clients_.erase(found);
  return client;
}

std::size_t TelemetryClientManager::ref_count(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto found = clients_.find(host);
  return found == clients_.end() ? 0 : found->second.ref_count;
}

}  // namespace telemetry::manager

