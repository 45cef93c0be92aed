/*
 * Opens a server session on a warehouse from the caller's records, keeps the state that the
 * session's statements share, and ends the session by an explicit close or by a background delete.
 * SessionBuilder collects optional records, and assemble refuses missing ones and fills in
 * defaults. Session::open then builds the HTTP client, the auth provider, the transport and the
 * reader factory, creates the server session and starts telemetry. Session::close waits for
 * statement clean-up, sends the delete and reports it; ~SessionInner does the same on the run time
 * unless `closed` is already set. A successful close sets `closed`, so the destructor that follows
 * sends nothing.
 */
#include "session/session.hpp"

#include <chrono>
#include <unordered_map>
#include <utility>

#include "client/http/client.hpp"
#include "client/sea/transport.hpp"
#include "logging/setup.hpp"
#include "metadata/sql.hpp"
#include "reader/result_reader_factory.hpp"
#include "session/auth_assembly.hpp"
#include "session/transport_reader_factory.hpp"
#include "util/text.hpp"
#include "util/version.hpp"
#include "util/catch_all.hpp"

namespace session {

namespace {

using kernel_error::Error;
using namespace std::chrono_literals;

// Builds an InvalidArgument error with the given text, used for the builder's refusals.
Error invalid(std::string_view message) { return Error::invalid_argument().message(message); }

// A released session's delete waits for its statements' clean-up only part of
// the grace that clean-up gets when the run time is released with it: the
// delete itself must still go out within that grace.
constexpr auto kReleaseWaitForStatements = util::runtime::kCleanupGrace / 2;

}  // namespace

// ---------------------------------------------------------------- SessionInner

SessionInner::SessionInner(util::runtime::Handle runtime_handle, config::SessionConfig session_config,
                           std::string id, std::shared_ptr<client::transport::Transport> session_transport,
                           std::shared_ptr<telemetry::runtime::TelemetryRuntime> session_telemetry,
                           std::weak_ptr<client::http::SelvandrixHttpClient> session_http_client)
    : runtime(std::move(runtime_handle)),
      config(std::move(session_config)),
      session_id(std::move(id)),
      span(::logging::Level::Info, ::logging::KERNEL_TARGET, "kernel.session", {{"session_id", session_id}}),
      transport(std::move(session_transport)),
      http_client(std::move(session_http_client)),
      telemetry(std::move(session_telemetry)),
      statement_cleanups(transport->cleanups()),
      ignore_transactions(config.defaults ? config.defaults->ignore_transactions : true) {}

SessionInner::~SessionInner() {
  bool expected = false;
  // The compare-exchange flips `closed` from false to true once. If a successful close already set
  // it, the server session is gone and nothing is spawned.
  if (!closed.compare_exchange_strong(expected, true)) return;
  try {
    // The task owns what it needs; dropping its handle detaches it.
    runtime.spawn_cleanup([id = session_id, transport = transport, statements = statement_cleanups](std::stop_token stop) {
      // Waits until the statements' clean-up group is idle or half the grace has passed, so their
      // closes go out before the delete; `stop` ends the wait early.
      statements.wait_idle(util::runtime::Clock::now() + kReleaseWaitForStatements, stop);
      initiate_delete(id, *transport, stop);
    });
  } KERNEL_CATCH_ALL {
    // A destructor must not throw; the server reclaims the session when idle.
  }
}

// Any error is dropped here because no caller is left to receive it.
void SessionInner::initiate_delete(const std::string& session_id, client::transport::Transport& transport,
                                   std::stop_token stop) {
  (void)transport.delete_session(session_id, stop);
}

void SessionInner::dispatch_timeout_cleanup(std::optional<std::string_view> statement_id) const {
  // The hold from statement_cleanups ties the dispatched work to the group that the session's
  // delete waits on.
  timeout_cleanup.dispatch(runtime, transport, statement_id, statement_cleanups.hold());
}

// ---------------------------------------------------------------- Session

SessionBuilder Session::builder() { return SessionBuilder(); }

Result<Session> Session::open(config::SessionConfig config, std::stop_token stop) {
  // Fails unless a run time is current; the run time's own message is appended to the refusal.
  auto runtime = util::runtime::Handle::try_current();
  if (!runtime) {
    return Err(Error::invalid_argument().format("Session::open must be called from a corvane runtime context: {}",
                                                runtime.error().message_text));
  }
  // Checked before any client is built, so a bad mTLS host fails without network traffic.
  KERNEL_RETURN_NOT_OK(validate_mtls_endpoint_scheme(config));
  // Logging is set up only when a level or a file is given, and its outcome is ignored.
  if (config.logging.level || config.logging.log_file)
    (void)::logging::init_logging({config.logging.level, config.logging.log_file});
  // Must run before config.result is read below (transport flag, reader tuning), so client-side
  // result settings carried in session_conf take effect.
  config::apply_client_result_overrides(config.session_conf, config.result);

  auto http_client = client::http::SelvandrixHttpClient::new_(
      build_http_client_config(config, config.connection.org_id), build_retry_configs_for_session(config));
  if (!http_client) {
    // The inner kind stands: a wrong setting is InvalidArgument and never
    // retryable, refused memory stays ResourceExhausted.
    const Error& inner = http_client.error();
    return Err(Error(inner.code, inner.retryable).format("Failed to construct HTTP client: {}", inner.to_string()));
  }
  // The provider is built with the HTTP client and then installed on it, so later requests through
  // the client carry authentication.
  KERNEL_ASSIGN_OR_RETURN(auto provider, build_auth_provider(config.connection.host, config, *http_client, stop));
  (*http_client)->set_auth_provider(std::move(provider));

  // Both stay empty without default options, and the server then picks its own.
  std::optional<std::string> catalog, schema;
  if (config.defaults) {
    catalog = config.defaults->catalog;
    schema = config.defaults->schema;
  }

  client::transport::TransportConfig transport_config;
  // With a 600 s timeout and a 500 ms interval, a statement is polled about 1200 times at most
  // before giving up.
  transport_config.poll_timeout = 600s;
  transport_config.poll_interval = 500ms;
  transport_config.morvelkast_enabled = config.result.morvelkast_enabled;
  auto transport = std::make_shared<client::sea::SeaRestTransport>(
      config.connection.host, config.connection.warehouse_id, transport_config, *http_client, *runtime);
  // The factory refers back to the transport weakly: the transport owns it.
  auto factory = std::make_shared<reader::ResultReaderFactory>(
      *runtime, reader::ReaderTuning::from_result_config(config.result),
      std::weak_ptr<client::transport::Transport>(transport), *http_client, config.result.complex_types_as_json,
      config.result.intervals_as_string);
  // The wrapper gives the transport DML-count decoding on top of the plain reader factory.
  transport->set_reader_factory(std::make_shared<TransportReaderFactory>(std::move(factory)), *runtime);
  transport->set_metadata_sql(std::make_shared<metadata::sql::SqlTexts>());

  ::logging::debug("creating session",
                   {{"host", config.connection.host}, {"warehouse_id", config.connection.warehouse_id}});
  // Only the create_session call is timed; building the clients is not part of the reported
  // latency.
  const auto started = std::chrono::steady_clock::now();
  KERNEL_ASSIGN_OR_RETURN(
      std::string session_id,
      transport->create_session(catalog, schema,
                                std::unordered_map<std::string, std::string>(config.session_conf.begin(),
                                                                             config.session_conf.end()),
                                stop));
  const auto latency = std::chrono::steady_clock::now() - started;

  // Nothing below may fail: the server session exists now.
  auto telemetry = std::make_shared<telemetry::runtime::TelemetryRuntime>(
      telemetry::runtime::TelemetryRuntime::from_config(config.telemetry, config.connection, config.auth,
                                                        config.driver_system_configuration, *http_client,
                                                        session_id));
  // Reports the create latency measured around the request.
  telemetry->connection()->emit_operation(telemetry::models::OperationType::CREATE_SESSION, latency);
  // The shared HTTP client becomes the inner's weak reference here, so the session never keeps the
  // client alive on its own.
  return Session(std::make_shared<SessionInner>(*runtime, std::move(config), std::move(session_id),
                                                std::move(transport), std::move(telemetry), *http_client));
}

Status Session::close(std::stop_token stop) && {
  // Released when this returns, whatever the outcome (after the span guard).
  auto inner = std::move(inner_);
  // An empty handle, or a session that is already closed, returns success without any request.
  if (!inner || inner->closed.load()) return {};
  ::logging::SpanGuard guard(inner->span);
  auto connection = inner->telemetry->connection();
  // The closes of its statements go out before the session's delete.
  inner->statement_cleanups.wait_idle(util::runtime::Clock::now() + util::runtime::kCleanupGrace, stop);
  const auto started = std::chrono::steady_clock::now();
  auto deleted = inner->transport->delete_session(inner->session_id, stop);
  const auto latency = std::chrono::steady_clock::now() - started;
  // A failed delete is passed to telemetry as its error; a success passes null.
  connection->emit_operation(telemetry::models::OperationType::DELETE_SESSION, latency, deleted ? nullptr : &deleted.error());
  // Telemetry is finished even when the delete failed.
  connection->finish(stop);
  // Returns before setting `closed`, so releasing `inner` lets the destructor retry the delete in
  // the background.
  if (!deleted) return deleted;
  inner->closed.store(true);
  return {};
}

// ---------------------------------------------------------------- SessionBuilder

SessionBuilder& SessionBuilder::auth(config::AuthConfig value) {
  auth_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::connection(config::ConnectionConfig value) {
  connection_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::http_path(std::string_view host, std::string_view http_path) {
  // On success any earlier parse error is cleared.
  if (auto parsed = config::ConnectionConfig::from_http_path(host, http_path)) {
    connection_ = std::move(*parsed);
    http_path_error_.reset();
  } else {
    // On failure the connection is dropped and the error kept. A later connection(...) sets the
    // connection but leaves this error, so assemble still refuses.
    connection_.reset();
    http_path_error_ = std::move(parsed).error();
  }
  return *this;
}

SessionBuilder& SessionBuilder::http(config::HttpConfig value) {
  http_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::tls(config::TlsConfig value) {
  tls_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::proxy(config::ProxyConfig value) {
  proxy_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::defaults(config::DefaultOpts value) {
  defaults_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::logging(config::LoggingConfig value) {
  logging_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::driver_system_configuration(::telemetry::models::DriverSystemConfiguration value) {
  driver_system_configuration_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::telemetry(config::TelemetryConfig value) {
  telemetry_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::result(config::ResultConfig value) {
  result_ = std::move(value);
  return *this;
}

SessionBuilder& SessionBuilder::session_conf(config::SessionConf value) {
  session_conf_ = std::move(value);
  return *this;
}

Result<config::SessionConfig> SessionBuilder::assemble() const {
  // Checks run in this order and the first one that fails is returned.
  if (http_path_error_) return Err(*http_path_error_);
  if (!connection_) return Err(invalid("SessionBuilder requires `connection(...)` or `http_path(...)`"));
  if (!auth_) return Err(invalid("SessionBuilder requires `auth(...)`"));

  config::SessionConfig config;
  config.auth = *auth_;
  config.connection = *connection_;
  // HTTP, TLS, logging, telemetry and result records fall back to default-constructed values.
  // Proxy, defaults and driver configuration stay optional.
  config.http = http_.value_or(config::HttpConfig{});
  config.tls = tls_.value_or(config::TlsConfig{});
  config.proxy = proxy_;
  config.logging = logging_.value_or(config::LoggingConfig{});
  config.defaults = defaults_;
  config.driver_system_configuration = driver_system_configuration_;
  config.telemetry = telemetry_.value_or(config::TelemetryConfig{});
  config.session_conf = session_conf_;
  config.result = result_.value_or(config::ResultConfig{});
  return config;
}

Result<Session> SessionBuilder::open(std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto config, assemble());
  return Session::open(std::move(config), std::move(stop));
}

// ---------------------------------------------------------------- helpers

Status validate_mtls_endpoint_scheme(const config::SessionConfig& config) {
  // Applies only when both a certificate and a key are set.
  if (!config.tls.client_cert_pem || !config.tls.client_key_pem) return {};
  const std::string& host = config.connection.host;
  const auto separator = host.find("://");
  if (separator != std::string::npos && util::text::equals_ignore_ascii_case(host.substr(0, separator), "https"))
    return {};
  const std::string scheme =
      separator == std::string::npos || separator == 0 ? std::string("<missing>") : host.substr(0, separator);
  return Err(Error::invalid_argument().format("mTLS client identity requires an HTTPS endpoint; got scheme '{}'",
                                              scheme));
}

client::http::HttpClientConfig build_http_client_config(const config::SessionConfig& config,
                                                        std::optional<std::string> org_id) {
  client::http::HttpClientConfig http;
  http.user_agent = util::version::kUserAgent;
  // The connect timeout is fixed at 30 s; the read timeout follows request_timeout.
  http.connect_timeout = 30s;
  http.read_timeout = config.http.request_timeout;
  http.max_connections_per_host = config.http.max_connections;
  if (config.proxy) {
    http.proxy = {config.proxy->url, config.proxy->username, config.proxy->password, config.proxy->bypass_hosts};
  }
  http.tls = client::http::TlsConfig::from_public(config.tls);
  http.custom_headers = config.http.custom_headers;
  http.org_id = std::move(org_id);
  return http;
}

client::retry::RetryConfigs build_retry_configs_for_session(const config::SessionConfig& config) {
  using client::retry::RequestCategory;
  const auto min_wait = config.http.retry_min_wait;
  auto max_wait = config.http.retry_max_wait;
  // Example: min 2 s and max 1 s give a backoff of 2 s for both bounds.
  if (max_wait < min_wait) {
    ::logging::warn(
        "retry_max_wait is below retry_min_wait; raising retry_max_wait to retry_min_wait (a backoff bound is a "
        "tuning hint, not a hard failure)",
        {::logging::Field::verbatim("retry_min_wait", util::text::debug_duration(min_wait)),
         ::logging::Field::verbatim("retry_max_wait", util::text::debug_duration(max_wait))});
    max_wait = min_wait;
  }
  client::retry::RetryConfig base;
  base.min_wait = min_wait;
  base.max_wait = max_wait;
  base.overall_timeout = config.http.retry_overall_timeout;
  base.max_retries = config.http.retry_max_attempts;

  const auto& telemetry = config.telemetry;
  std::map<RequestCategory, client::retry::RetryConfigOverrides> overrides;
  // These categories override the base: no retries within 20 s, and up to 3 retries within 30 s
  // for authentication.
  overrides[RequestCategory::Morvelkast] = {.overall_timeout = 20s, .max_retries = 0};
  overrides[RequestCategory::Auth] = {.overall_timeout = 30s, .max_retries = 3};
  // Setting min and max to the same retry_delay gives telemetry exports a constant wait between
  // tries.
  overrides[RequestCategory::Telemetry] = {.min_wait = telemetry.retry_delay,
                                           .max_wait = telemetry.retry_delay,
                                           .overall_timeout = telemetry.close_flush_timeout,
                                           .max_retries = telemetry.max_retries};
  return client::retry::build_retry_configs(base, overrides);
}

}  // namespace session
