#pragma once
// An exporter for tests: keeps every batch it is given and answers as told.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/blocking.hpp"
#include "telemetry/exporter.hpp"

namespace telemetry::testing {

class FakeExporter final : public exporter::TelemetryExporter {
 public:
  // Gate: waits until open_gate (then succeeds) or a stop request.
  enum class Mode { Succeed, Fail, HangUntilStopped, Gate };

  exporter::ExportResult export_(models::TelemetryRequest request, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    batches_.push_back(std::move(request));
    changed_.notify_all();
    switch (mode_) {
      case Mode::Succeed: return {};
      case Mode::Fail: return std::unexpected(exporter::TelemetryExportError{"boom"});
      case Mode::HangUntilStopped:
        util::runtime::condition_wait(changed_, lock, stop, [] { return false; });
        return std::unexpected(exporter::TelemetryExportError{"stopped"});
      case Mode::Gate:
        if (util::runtime::condition_wait(changed_, lock, stop, [&] { return gate_open_; })) return {};
        return std::unexpected(exporter::TelemetryExportError{"stopped"});
    }
    return {};
  }

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  std::vector<models::TelemetryRequest> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // Waits (up to a generous limit) until at least `n` batches arrived.
  bool wait_for_batches(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<models::TelemetryRequest> batches_;
  Mode mode_ = Mode::Succeed;
  bool gate_open_ = false;
};

}  // namespace telemetry::testing
