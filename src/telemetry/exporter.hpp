#pragma once
// What sends one batch of events to the service.
#include <stop_token>
#include <string>

#include "telemetry/models.hpp"
#include "util/result.hpp"

namespace telemetry::exporter {

// Writing a request cannot fail, so an export fails only on the way out.
struct TelemetryExportError {
  std::string message;

  // "telemetry export failed: {message}"
  std::string to_string() const;
};

using ExportResult = std::expected<void, TelemetryExportError>;

// Shared by the host's telemetry client; exports of one client never overlap.
class TelemetryExporter {
 public:
  virtual ~TelemetryExporter() = default;
  // Blocks until the export ends; a stop request abandons it at once.
  virtual ExportResult export_(models::TelemetryRequest request, std::stop_token stop) = 0;
};

}  // namespace telemetry::exporter
