#include "telemetry/manager.hpp"


#include "runtime/fork.hpp"
#include "util/catch_all.hpp"

namespace telemetry::manager {

namespace {

// One bounded flush in all: the close of the client flushes for its last session.
void release_now(TelemetryClientManager& manager, const ClientKey& key, client::TelemetryClient& client,
                 std::stop_token stop) {
  if (auto last = manager.release_ref(key))
    last->close(stop);
  else
    client.flush_bounded(stop);
}

}  // namespace

TelemetryClientLease::~TelemetryClientLease() {
  if (released_.exchange(true)) return;
  bool handed = false;  // to a task's callable, which lets the reference go whether it runs or not
  try {
    if (auto runtime = util::runtime::Handle::try_current(); runtime && !runtime->is_shutdown()) {
      auto release = [key = key_, client = client_, manager = &manager_,
                      unless_run = util::runtime::UnlessRun([key = key_, manager = &manager_] {
                        manager->release_ref(key);  // unflushed
                      })](std::stop_token stop) mutable {
        unless_run.ran();
        release_now(*manager, key, *client, stop);
      };
      handed = true;
      runtime->spawn(std::move(release));
      return;
    }
  } KERNEL_CATCH_ALL {
    if (handed) return;
  }
  // The queued events of a last client are lost.
  manager_.release_ref(key_);
}

void TelemetryClientLease::release(std::stop_token stop) {
  if (released_.exchange(true)) return;
  release_now(manager_, key_, *client_, std::move(stop));
}

TelemetryClientManager& TelemetryClientManager::global() {
  // A forked child starts with no client: the parent's clients flush on the
  // parent's run time, whose threads the child lacks.
  return util::runtime::fork::per_process<TelemetryClientManager>();
}

std::unique_ptr<TelemetryClientLease> TelemetryClientManager::get_or_create(
    const ClientKey& key, const config::TelemetryConfig& settings,
    std::shared_ptr<exporter::TelemetryExporter> exporter, util::runtime::Handle runtime) {
  std::lock_guard lock(mutex_);
  auto& holder = clients_[key];
  if (!holder.client) holder.client = client::TelemetryClient::create(settings, std::move(exporter), std::move(runtime));
  ++holder.ref_count;
  return std::make_unique<TelemetryClientLease>(key, holder.client, *this);
}

std::shared_ptr<client::TelemetryClient> TelemetryClientManager::release_ref(const ClientKey& key) {
  std::lock_guard lock(mutex_);
  auto found = clients_.find(key);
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
  std::size_t count = 0;
  for (auto it = clients_.lower_bound(ClientKey{host, ""}); it != clients_.end() && it->first.host == host; ++it)
    count += it->second.ref_count;
  return count;
}

}  // namespace telemetry::manager

