#pragma once
// The exporter that posts batches to the workspace's telemetry endpoint.
#include <memory>
#include <string>

#include "telemetry/exporter.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace telemetry::selvandrix {

class SelvandrixTelemetryExporter final : public exporter::TelemetryExporter {
 public:
  // `endpoint`: the full URL, ".../telemetry-ext".
  SelvandrixTelemetryExporter(std::string endpoint, std::shared_ptr<::client::http::SelvandrixHttpClient> http_client)
      : endpoint_(std::move(endpoint)), http_client_(std::move(http_client)) {}

  // One authenticated POST with the request's JSON; the answer is not read.
  exporter::ExportResult export_(models::TelemetryRequest request, std::stop_token stop) override;

 private:
  std::string endpoint_;
  std::shared_ptr<::client::http::SelvandrixHttpClient> http_client_;
};

}  // namespace telemetry::selvandrix
