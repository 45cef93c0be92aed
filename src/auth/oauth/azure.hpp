#pragma once
// Authentication as a service principal of the cloud identity platform: a
// data-plane token from the tenant's token endpoint and, with a workspace
// resource id, a management-plane token sent in two extra headers.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/oauth/m2m.hpp"
#include "auth/provider.hpp"
#include "client/http/url.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::azure {

inline constexpr std::string_view kManagementTokenHeader = "X-Selvandrix-Azure-SP-Management-Token";
inline constexpr std::string_view kWorkspaceResourceIdHeader = "X-Selvandrix-Azure-Workspace-Resource-Id";

// The tenant named by the Location of the workspace's "/aad/auth" redirect.
Result<std::string> discover_tenant(std::string_view workspace_url,
                                    const client::http::SelvandrixHttpClient& http_client, std::stop_token stop = {});

// The first path segment of a URL on one of the platform's login hosts.
Result<std::string> tenant_from_login_url(const client::http::UrlParts& url);

// The tenant's version 2.0 token URL on the public-cloud authority.
std::string sp_m2m_token_url(std::string_view tenant);

// "{application id}/.default" for the environment of the workspace host.
std::string sp_m2m_scope(std::string_view workspace_url);

// The version 1 token URL that belongs to a version 2.0 one.
std::string management_token_url_from(std::string_view token_url);

class AzureServicePrincipalProvider final : public AuthProvider {
  struct Private {};

 public:
  // Uses the configured tenant, or discovers it (the only request made here).
  static Result<std::shared_ptr<AzureServicePrincipalProvider>> new_(
      std::string_view workspace_url, std::string client_id, std::string client_secret,
      std::optional<std::string> tenant_id, std::optional<std::string> workspace_resource_id,
      const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop = {});

  // As new_, with the version 2.0 token URL given instead of the tenant. Sends nothing.
  static std::shared_ptr<AzureServicePrincipalProvider> new_with_token_url(
      std::string_view workspace_url, std::string client_id, std::string client_secret, std::string token_url,
      std::optional<std::string> workspace_resource_id,
      const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client);

  AzureServicePrincipalProvider(Private, std::shared_ptr<m2m::ClientCredentialsProvider> data,
                                std::shared_ptr<m2m::ClientCredentialsProvider> management,
                                std::optional<std::string> workspace_resource_id);

  std::string debug_description() const override;
  // The data-plane token.
  Result<std::string> get_auth_header() override;
  // The bare management-plane token and the resource id, or nothing without a resource id.
  Result<HeaderList> extra_headers() override;

  const m2m::ClientCredentialsProvider& data() const { return *data_; }
  const m2m::ClientCredentialsProvider* management() const { return management_.get(); }

 private:
  std::shared_ptr<m2m::ClientCredentialsProvider> data_;
  std::shared_ptr<m2m::ClientCredentialsProvider> management_;  // null without a resource id
  std::optional<std::string> workspace_resource_id_;
};

}  // namespace auth::oauth::azure
