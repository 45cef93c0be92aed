#pragma once
// One telemetry client per host and principal, shared by every session of
// that host that authenticates as that principal, so that events go out only
// with the credentials of the sessions that produced them; forgotten when the
// last of them lets go.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "config/telemetry_config.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/client.hpp"
#include "telemetry/exporter.hpp"

namespace telemetry::manager {

class TelemetryClientManager;

// Host text (byte for byte) and principal: an opaque text that never holds a
// raw secret.
struct ClientKey {
  std::string host;
  std::string principal;

  auto operator<=>(const ClientKey&) const = default;
};

// A session's hold on its host's client.
class TelemetryClientLease {
 public:
  TelemetryClientLease(ClientKey key, std::shared_ptr<client::TelemetryClient> client, TelemetryClientManager& manager)
      : key_(std::move(key)), client_(std::move(client)), manager_(manager) {}
  // Without release: inside a run time the release runs there in the
  // background; elsewhere the reference goes at once, unflushed.
  ~TelemetryClientLease();
  TelemetryClientLease(const TelemetryClientLease&) = delete;
  TelemetryClientLease& operator=(const TelemetryClientLease&) = delete;

  // The reference goes, then one bounded flush: the client's close
  // when this was the last reference. Later calls do nothing.
  void release(std::stop_token stop = {});

  const std::shared_ptr<client::TelemetryClient>& client() const { return client_; }

 private:
  const ClientKey key_;
  const std::shared_ptr<client::TelemetryClient> client_;
  TelemetryClientManager& manager_;
  std::atomic<bool> released_{false};
};

class TelemetryClientManager {
 public:
  // The process's manager; never destroyed.
  static TelemetryClientManager& global();

  // A key that has a client keeps it, with its settings and exporter;
  // `exporter` is then dropped.
  std::unique_ptr<TelemetryClientLease> get_or_create(const ClientKey& key, const config::TelemetryConfig& settings,
                                                      std::shared_ptr<exporter::TelemetryExporter> exporter,
                                                      util::runtime::Handle runtime);
  // Gives back one reference; the client when it was the last.
  std::shared_ptr<client::TelemetryClient> release_ref(const ClientKey& key);

  // Sessions holding a client of the host, whatever their principal.
  std::size_t ref_count(const std::string& host) const;

 private:
  struct Holder {
    std::shared_ptr<client::TelemetryClient> client;
    std::size_t ref_count = 0;
  };
  mutable std::mutex mutex_;
  std::map<ClientKey, Holder> clients_;
};

}  // namespace telemetry::manager
