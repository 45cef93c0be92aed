/*
 * Builds the error's text by putting a fixed lead-in before the message.
 */
#include "telemetry/exporter.hpp"

namespace telemetry::exporter {

std::string TelemetryExportError::to_string() const { return "telemetry export failed: " + message; }

}  // namespace telemetry::exporter
