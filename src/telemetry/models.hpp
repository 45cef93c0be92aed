#pragma once
// Records of the telemetry model.
#include <optional>
#include <string>

namespace telemetry::models {

// What the caller says about the client. Members left out stay absent; the
// telemetry runtime fills them with its own defaults.
struct DriverSystemConfiguration {
  std::optional<std::string> driver_version{};
  std::optional<std::string> runtime_name{};
  std::optional<std::string> runtime_version{};
  std::optional<std::string> runtime_vendor{};
  std::optional<std::string> os_name{};
  std::optional<std::string> os_version{};
  std::optional<std::string> os_arch{};
  std::optional<std::string> driver_name{};
  std::optional<std::string> client_app_name{};
  std::optional<std::string> locale_name{};
  std::optional<std::string> char_set_encoding{};
  std::optional<std::string> process_name{};

  bool operator==(const DriverSystemConfiguration&) const = default;
};

}  // namespace telemetry::models
