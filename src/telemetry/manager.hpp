#pragma once
// One telemetry client per host, shared by every session of that host with
// real telemetry; forgotten when the last of them lets go.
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

// A session's hold on its host's client.
class TelemetryClientLease {
 public:
  TelemetryClientLease(std::string host, std::shared_ptr<client::TelemetryClient> client,
                       TelemetryClientManager& manager)
      : host_(std::move(host)), client_(std::move(client)), manager_(manager) {}
  // Without release: inside a run time the release runs there in the
  // background; elsewhere the host reference goes at once, unflushed.
  ~TelemetryClientLease();
  TelemetryClientLease(const TelemetryClientLease&) = delete;
  TelemetryClientLease& operator=(const TelemetryClientLease&) = delete;

  // A bounded flush, then the host reference goes; the last one closes the
  // client. Later calls do nothing.
  void release(std::stop_token stop = {});

  const std::shared_ptr<client::TelemetryClient>& client() const { return client_; }

 private:
  const std::string host_;
  const std::shared_ptr<client::TelemetryClient> client_;
  TelemetryClientManager& manager_;
  std::atomic<bool> released_{false};
};

class TelemetryClientManager {
 public:
  // The process's manager; never destroyed.
  static TelemetryClientManager& global();

  // Hosts are compared byte for byte. A host that has a client keeps it, with
  // its settings and exporter; `exporter` is then dropped.
  std::unique_ptr<TelemetryClientLease> get_or_create(const std::string& host, const config::TelemetryConfig& settings,
                                                      std::shared_ptr<exporter::TelemetryExporter> exporter,
                                                      util::runtime::Handle runtime);
  // Gives back one reference; the client when it was the last.
  std::shared_ptr<client::TelemetryClient> release_ref(const std::string& host);

  // Sessions holding the host's client; 0 when it has none.
  std::size_t ref_count(const std::string& host) const;

 private:
  struct Holder {
    std::shared_ptr<client::TelemetryClient> client;
    std::size_t ref_count = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Holder> clients_;
};

}  // namespace telemetry::manager
