#pragma once
// Values of the cloud identity platform that service principals sign in with,
// and of the service's registration there.
#include <array>
#include <string_view>

namespace auth::oauth::identity_constants {

// Published values of the identity platform.
inline constexpr std::string_view kPublicCloudAuthority = "https://login.microsoftonline.com";
// Login hosts of the public, US-government and China clouds.
inline constexpr std::array<std::string_view, 3> kLoginHostSuffixes = {
    ".microsoftonline.com", ".microsoftonline.us", ".chinacloudapi.cn"};
// The service-management API, the resource of management-plane tokens.
inline constexpr std::string_view kManagementResource = "https://management.core.windows.net/";

// Placeholders, not real values: the service's application ids on the
// identity platform and its workspace domain suffixes per environment.
inline constexpr std::string_view kProductionApplicationId = "00000000-0000-4000-8000-00000000a001";
inline constexpr std::string_view kStagingApplicationId = "00000000-0000-4000-8000-00000000a002";
inline constexpr std::string_view kDevelopmentApplicationId = "00000000-0000-4000-8000-00000000a003";
inline constexpr std::string_view kStagingWorkspaceSuffix = ".staging.selvandrix-sql.test";
inline constexpr std::string_view kDevelopmentWorkspaceSuffix = ".dev.selvandrix-sql.test";

}  // namespace auth::oauth::identity_constants
