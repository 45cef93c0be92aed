/*
 * Builds the credentials for signing in to a workspace as a service principal of the cloud
 * identity platform. When no tenant is configured, the tenant is discovered from where the
 * workspace's "/aad/auth" probe redirects. That tenant gives a version 2.0 token URL, and the
 * workspace host picks the application scope. The data-plane token comes from one
 * client-credentials provider. A second provider exists only with a workspace resource id; it asks
 * the matching version 1 URL for a management-plane token, which goes out in two extra headers
 * beside the resource id.
 */
#include "auth/oauth/azure.hpp"

#include <fmt/format.h>

#include "auth/oauth/identity_constants.hpp"
#include "client/http/client.hpp"
#include "util/text.hpp"

namespace auth::oauth::azure {

namespace {

using kernel_error::Error;
namespace constants = identity_constants;

// Removed from the management header value, so that extra header carries the bare token rather
// than a full Authorization value.
constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

Result<std::string> discover_tenant(std::string_view workspace_url,
                                    const client::http::SelvandrixHttpClient& http_client, std::stop_token stop) {
  std::string probe_url = fmt::format("{}/aad/auth", util::text::trim_trailing_slashes(workspace_url));
  // A transport failure propagates unchanged. An empty optional means the probe answered without a
  // redirect, and that becomes its own error below.
  KERNEL_ASSIGN_OR_RETURN(auto location, http_client.first_redirect_location(probe_url, stop));
  if (!location)
    return Err(Error::unauthenticated().format(
        "Azure tenant discovery: {} did not return a redirect Location; pass azure_tenant_id explicitly", probe_url));
  auto parsed = client::http::parse_url(*location, "the tenant discovery's redirect Location");
  // Running out of resources is passed through as is. Every other parse failure is reworded as
  // unauthenticated, with the hint to configure the tenant.
  if (!parsed && parsed.error().code == kernel_error::ErrorCode::ResourceExhausted)
    return Err(std::move(parsed).error());
  if (!parsed)
    return Err(Error::unauthenticated().format(
        "Azure tenant discovery: {} redirect Location {} is not a valid URL ({}); pass azure_tenant_id explicitly",
        probe_url, util::text::debug_quote(*location), parsed.error().message_text));
  return tenant_from_login_url(*parsed);
}

Result<std::string> tenant_from_login_url(const client::http::UrlParts& url) {
  std::string host = util::text::to_ascii_lower(url.host);
  bool login_host = false;
  // Every suffix is tried against the lowercased host, so the comparison ignores case. Any single
  // match accepts the host.
  for (std::string_view suffix : constants::kLoginHostSuffixes) login_host = login_host || host.ends_with(suffix);
  if (!login_host)
    return Err(Error::unauthenticated().format(
        "Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got {}); pass azure_tenant_id "
        "explicitly",
        util::text::debug_quote(host)));
  std::string_view path = url.path;
  std::string_view tenant;
  // The tenant is the first path segment. For example, "/abc/oauth2/authorize" gives "abc". A path
  // that does not start with '/', a bare "/", or one starting "//" leaves the tenant empty, which
  // is reported as an error.
  if (path.starts_with('/')) {
    tenant = path.substr(1);
    tenant = tenant.substr(0, tenant.find('/'));
  }
  if (tenant.empty())
    return Err(Error::unauthenticated().format(
        "Azure tenant discovery: could not parse a tenant id from {}; pass azure_tenant_id explicitly", url.text));
  return std::string(tenant);
}

std::string sp_m2m_token_url(std::string_view tenant) {
  return fmt::format("{}/{}/oauth2/v2.0/token", constants::kPublicCloudAuthority, tenant);
}

std::string sp_m2m_scope(std::string_view workspace_url) {
  std::string host = util::text::to_ascii_lower(workspace_url);
  if (auto marker = host.find("://"); marker != std::string::npos) host.erase(0, marker + 3);
  if (auto cut = host.find_first_of("/?#"); cut != std::string::npos) host.resize(cut);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string_view application = constants::kProductionApplicationId;
  // The development suffix is tested before the staging one. A host matching neither gets the
  // production application id.
  if (host.ends_with(constants::kDevelopmentWorkspaceSuffix))
    application = constants::kDevelopmentApplicationId;
  else if (host.ends_with(constants::kStagingWorkspaceSuffix))
    application = constants::kStagingApplicationId;
  return fmt::format("{}/.default", application);
}

std::string management_token_url_from(std::string_view token_url) {
  constexpr std::string_view from = "/oauth2/v2.0/token";
  constexpr std::string_view to = "/oauth2/token";
  std::string out;
  std::size_t start = 0;
  // Every occurrence is replaced. Scanning resumes past each match, so inserted text is never
  // rescanned. For example, ".../t/oauth2/v2.0/token" gives ".../t/oauth2/token". A URL without
  // the segment comes back unchanged.
  for (std::size_t at; (at = token_url.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out += token_url.substr(start, at - start);
    out += to;
  }
  out += token_url.substr(start);
  return out;
}

Result<std::shared_ptr<AzureServicePrincipalProvider>> AzureServicePrincipalProvider::new_(
    std::string_view workspace_url, std::string client_id, std::string client_secret,
    std::optional<std::string> tenant_id, std::optional<std::string> workspace_resource_id,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop) {
  std::string tenant;
  // An empty tenant_id counts as absent and triggers discovery, so the probe request runs in that
  // case too.
  if (tenant_id && !tenant_id->empty()) {
    tenant = std::move(*tenant_id);
  } else {
    KERNEL_ASSIGN_OR_RETURN(tenant, discover_tenant(workspace_url, *http_client, stop));
  }
  return new_with_token_url(workspace_url, std::move(client_id), std::move(client_secret), sp_m2m_token_url(tenant),
                            std::move(workspace_resource_id), http_client);
}

std::shared_ptr<AzureServicePrincipalProvider> AzureServicePrincipalProvider::new_with_token_url(
    std::string_view workspace_url, std::string client_id, std::string client_secret, std::string token_url,
    std::optional<std::string> workspace_resource_id,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client) {
  std::shared_ptr<m2m::ClientCredentialsProvider> management;
  // The management provider reuses the same client id and secret. It targets the version 1 URL and
  // the management resource rather than a scope.
  if (workspace_resource_id)
    management = m2m::ClientCredentialsProvider::new_with_resource_v1(
        client_id, client_secret, management_token_url_from(token_url), std::string(constants::kManagementResource),
        http_client);
  // With the token URL given, no discovery runs and nothing can fail.
  auto data = m2m::ClientCredentialsProvider::new_with_full_config(workspace_url, std::move(client_id),
                                                                   std::move(client_secret),
                                                                   {sp_m2m_scope(workspace_url)},
                                                                   std::move(token_url), http_client);
  return std::make_shared<AzureServicePrincipalProvider>(Private{}, std::move(*data), std::move(management),
                                                         std::move(workspace_resource_id));
}

AzureServicePrincipalProvider::AzureServicePrincipalProvider(Private,
                                                             std::shared_ptr<m2m::ClientCredentialsProvider> data,
                                                             std::shared_ptr<m2m::ClientCredentialsProvider> management,
                                                             std::optional<std::string> workspace_resource_id)
    : data_(std::move(data)),
      management_(std::move(management)),
      workspace_resource_id_(std::move(workspace_resource_id)) {}

std::string AzureServicePrincipalProvider::debug_description() const {
  return fmt::format("AzureServicePrincipalProvider {{ data: {}, management: {}, workspace_resource_id: {} }}",
                     data_->debug_description(),
                     management_ ? "Some(" + management_->debug_description() + ")" : std::string("None"),
                     util::text::debug_optional(workspace_resource_id_, util::text::debug_quote));
}

// The data-plane token comes entirely from the data provider, including whatever caching or
// renewal it does.
Result<std::string> AzureServicePrincipalProvider::get_auth_header() { return data_->get_auth_header(); }

Result<HeaderList> AzureServicePrincipalProvider::extra_headers() {
  // Both the provider and the resource id are required; without either, the list is empty. Each
  // call asks the management provider for its header again.
  if (!management_ || !workspace_resource_id_) return HeaderList{};
  KERNEL_ASSIGN_OR_RETURN(std::string value, management_->get_auth_header());
  if (value.starts_with(kBearerPrefix)) value.erase(0, kBearerPrefix.size());
  return HeaderList{{std::string(kManagementTokenHeader), std::move(value)},
                    {std::string(kWorkspaceResourceIdHeader), *workspace_resource_id_}};
}

}  // namespace auth::oauth::azure
