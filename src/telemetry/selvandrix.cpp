/*
 * Renders a telemetry request as JSON and posts it once through the shared HTTP client.
 */
#include "telemetry/selvandrix.hpp"

#include "client/http/client.hpp"
#include "client/retry.hpp"

namespace telemetry::selvandrix {

exporter::ExportResult SelvandrixTelemetryExporter::export_(models::TelemetryRequest request, std::stop_token stop) {
  ::client::http::HttpRequest post{.method = "POST",
                                 .url = endpoint_,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = models::to_json(request),
                                 .timeout = std::nullopt};
  // Sent under the telemetry-export request type with the caller's stop token.
  auto sent = http_client_->execute(std::move(post), ::client::retry::RequestType::TelemetryExport, std::move(stop));
  // Any send failure becomes an export error carrying its text.
  if (!sent) return std::unexpected(exporter::TelemetryExportError{sent.error().to_string()});
  return {};
}

}  // namespace telemetry::selvandrix
