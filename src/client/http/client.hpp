#pragma once
// The one HTTP client of a session: labels, authenticates and retries every
// request the kernel sends, over a shared libcurl connection pool.
//
//   auto client = SelvandrixHttpClient::new_(config, retry::build_retry_configs(global, {}));
//   (*client)->set_auth_provider(provider);
//   auto response = (*client)->execute(std::move(request), retry::RequestType::GetStatementStatus, stop);
//
// Every call blocks the calling thread (inside a BlockingScope) and returns
// an Error of kind Cancelled as soon as `stop` is requested, also mid-transfer
// and mid-backoff. A 2xx answer comes back with its whole body (see
// HttpResponse::body_error); any other final answer is an Error built by http_error.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "auth/provider.hpp"
#include "client/http/config.hpp"
#include "client/http/request.hpp"
#include "client/retry.hpp"
#include "util/result.hpp"

namespace client::http {

class TransportClient;  // the libcurl layer (transport_client.hpp)

// How many redirects the underlying client follows.
struct RedirectPolicy {
  long max_redirects = 10;  // 0: none; a 3xx answer is handed back as it is

  static RedirectPolicy limited(long n) { return {n}; }
  static RedirectPolicy none() { return {0}; }
};

class SelvandrixHttpClient {
 public:
  // Reworks the caller's User-Agent header, validates the custom headers and
  // builds the transport (TLS material and proxy checked here, not at first use).
  static Result<std::shared_ptr<SelvandrixHttpClient>> new_(HttpClientConfig config,
                                                            retry::RetryConfigs retry_configs);

  static Result<std::shared_ptr<TransportClient>> build_transport_client(const HttpClientConfig& config,
                                                                         RedirectPolicy policy);

  // Set once. A second call keeps the first provider and logs an ERROR event
  // "Auth provider can only be set once" (no exception may leave the kernel).
  void set_auth_provider(std::shared_ptr<auth::AuthProvider> provider);

  // The provider's Authorization value; InvalidArgument when none is installed.
  Result<std::string> auth_header() const;
  Result<auth::HeaderList> auth_extra_headers() const;

  // The category's configuration. A missing category is a broken invariant:
  // it is logged at ERROR and the call gets a configuration without retries.
  retry::RetryConfig retry_config(retry::RequestCategory category) const;

  // Labelled, authenticated, retried.
  Result<HttpResponse> execute(HttpRequest request, retry::RequestType type, std::stop_token stop = {}) const;
  // As execute, without Authorization and without the provider's extra headers.
  Result<HttpResponse> execute_without_auth(HttpRequest request, retry::RequestType type,
                                            std::stop_token stop = {}) const;

  // One GET on a client that follows no redirect; the answer's Location if
  // usable (visible ASCII and tabs). Only the User-Agent is added.
  Result<std::optional<std::string>> first_redirect_location(const std::string& url,
                                                             std::stop_token stop = {}) const;

  // One plain send on the underlying client: no label, no retry, no custom,
  // auth or organisation header; the request's own headers are checked. Any
  // answer (2xx or not) is returned; a transport failure is a NetworkError.
  Result<HttpResponse> send_unlabelled(HttpRequest request, std::stop_token stop = {}) const;

  const HttpClientConfig& config() const { return config_; }

  // "SelvandrixHttpClient { client: ..., config: HttpClientConfig { ... }, ... }"
  std::string debug_string() const;

  SelvandrixHttpClient(const SelvandrixHttpClient&) = delete;
  SelvandrixHttpClient& operator=(const SelvandrixHttpClient&) = delete;
  ~SelvandrixHttpClient();

 private:
  SelvandrixHttpClient(std::shared_ptr<TransportClient> client, HttpClientConfig config,
                       retry::RetryConfigs retry_configs);

  std::shared_ptr<auth::AuthProvider> provider() const;
  Result<HttpResponse> execute_impl(HttpRequest request, retry::RequestType type, bool with_auth,
                                    std::stop_token stop) const;

  std::shared_ptr<TransportClient> client_;
  HttpClientConfig config_;
  mutable std::mutex provider_mutex_;
  std::shared_ptr<auth::AuthProvider> auth_provider_;
  retry::RetryConfigs retry_configs_;
};

}  // namespace client::http
