#pragma once
// A session on a warehouse: the builder that validates the caller's records
// and opens it, the shared state every statement and result holds, and its end
// (close, or a background delete when the last reference goes).
//
//   auto session = session::SessionBuilder()
//                      .http_path(host, "/sql/1.0/warehouses/abc")
//                      .auth(config::AuthConfig::Pat{token})
//                      .open();                 // where a run time is current
//   ...
//   std::move(*session).close();
//
// Operations that talk to the service block the calling thread and end early
// when their `stop` is requested.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/http/config.hpp"
#include "client/retry.hpp"
#include "client/transport/transport.hpp"
#include "config/session_config.hpp"
#include "logging/log.hpp"
#include "statement/timeout.hpp"
#include "telemetry/models.hpp"
#include "telemetry/runtime.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace session {

// The shared state of one open session. Only `closed` and `autocommit`
// change after open.
class SessionInner {
 public:
  // `ignore_transactions` comes from the configuration's default options
  // (true without them); `closed` starts false and `autocommit` true.
  SessionInner(util::runtime::Handle runtime, config::SessionConfig config, std::string session_id,
               std::shared_ptr<client::transport::Transport> transport,
               std::shared_ptr<telemetry::runtime::TelemetryRuntime> telemetry,
               std::weak_ptr<client::http::SelvandrixHttpClient> http_client = {});
  // Unless a close succeeded, deletes the server session in the background
  // on `runtime`, once its statements' clean-up is done or half of
  // kCleanupGrace has passed; never waits.
  ~SessionInner();
  SessionInner(const SessionInner&) = delete;
  SessionInner& operator=(const SessionInner&) = delete;

  // The body of the background delete: its outcome is discarded (the
  // transport logs a failed delete itself).
  static void initiate_delete(const std::string& session_id, client::transport::Transport& transport,
                              std::stop_token stop);

  // Hands a statement abandoned at its client deadline to the clean-up
  // manager; returns at once.
  void dispatch_timeout_cleanup(std::optional<std::string_view> statement_id) const;

  // The run time current at open: all background work of the session runs here.
  const util::runtime::Handle runtime;
  const config::SessionConfig config;
  const std::string session_id;
  // INFO "kernel.session" with the field session_id; enter it around session work.
  const logging::Span span;
  // Owns the HTTP client and the reader factory.
  const std::shared_ptr<client::transport::Transport> transport;
  // Not owned: the transport owns the client, which must go with it.
  const std::weak_ptr<client::http::SelvandrixHttpClient> http_client;
  const statement::timeout::TimeoutCleanupManager timeout_cleanup;
  const std::shared_ptr<telemetry::runtime::TelemetryRuntime> telemetry;
  // The closes, cancels and held posts that the session's statements,
  // results and transport left running in the background (the transport's
  // group): the session's delete waits for them, within kCleanupGrace (half
  // of it for a released session's).
  const util::runtime::CleanupGroup statement_cleanups;
  // Autocommit, commit and rollback do nothing while this holds.
  const bool ignore_transactions;
  // The server session has been deleted, or its delete has been started.
  std::atomic<bool> closed{false};
  std::atomic<bool> autocommit{true};
};

class SessionBuilder;

// A cheap shared handle on one SessionInner; copies share it. Safe to use
// from several threads at once.
class Session {
 public:
  explicit Session(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}

  static SessionBuilder builder();

  // Opens with an assembled configuration: must run where a run time is current.
  static Result<Session> open(config::SessionConfig config, std::stop_token stop = {});

  // Deletes the server session now, reports the closing to telemetry and
  // finishes it. A second close, on any handle, sends nothing. The handle is
  // released whatever the outcome; after a failure the session counts as
  // open, and its release deletes it in the background.
  Status close(std::stop_token stop = {}) &&;

  // Empty after close or a move.
  const std::shared_ptr<SessionInner>& inner() const { return inner_; }
  SessionInner* operator->() const { return inner_.get(); }

 private:
  std::shared_ptr<SessionInner> inner_;
};

// The caller's records for one session. Setters replace the previous value.
class SessionBuilder {
 public:
  SessionBuilder() = default;

  SessionBuilder& auth(config::AuthConfig value);
  SessionBuilder& connection(config::ConnectionConfig value);
  // Parses the HTTP path; a path that names no warehouse clears the
  // connection and is reported by `open`.
  SessionBuilder& http_path(std::string_view host, std::string_view http_path);
  SessionBuilder& http(config::HttpConfig value);
  SessionBuilder& tls(config::TlsConfig value);
  SessionBuilder& proxy(config::ProxyConfig value);
  SessionBuilder& defaults(config::DefaultOpts value);
  SessionBuilder& logging(config::LoggingConfig value);
  SessionBuilder& driver_system_configuration(::telemetry::models::DriverSystemConfiguration value);
  SessionBuilder& telemetry(config::TelemetryConfig value);
  SessionBuilder& result(config::ResultConfig value);
  // Server session settings; may also carry client-side result settings.
  SessionBuilder& session_conf(config::SessionConf value);

  // Refuses a bad HTTP path, a missing connection and missing authentication,
  // in that order, before anything else; then opens as Session::open with
  // the defaults filled in. Must run where a run time is current.
  Result<Session> open(std::stop_token stop = {});

  // The configuration open would use (defaults filled in), or the first refusal.
  Result<config::SessionConfig> assemble() const;

 private:
  std::optional<config::AuthConfig> auth_;
  std::optional<config::ConnectionConfig> connection_;
  std::optional<kernel_error::Error> http_path_error_;
  std::optional<config::HttpConfig> http_;
  std::optional<config::TlsConfig> tls_;
  std::optional<config::ProxyConfig> proxy_;
  std::optional<config::DefaultOpts> defaults_;
  std::optional<config::LoggingConfig> logging_;
  std::optional<::telemetry::models::DriverSystemConfiguration> driver_system_configuration_;
  std::optional<config::TelemetryConfig> telemetry_;
  std::optional<config::ResultConfig> result_;
  config::SessionConf session_conf_;
};

// Refuses a client certificate and key together with a host that is not https.
Status validate_mtls_endpoint_scheme(const config::SessionConfig& config);

// The settings of the session's HTTP client.
client::http::HttpClientConfig build_http_client_config(const config::SessionConfig& config,
                                                        std::optional<std::string> org_id);

// One retry configuration per request category: the HTTP record's for
// statement requests, fixed limits for downloads and authentication, the
// telemetry settings for exports.
client::retry::RetryConfigs build_retry_configs_for_session(const config::SessionConfig& config);

}  // namespace session
