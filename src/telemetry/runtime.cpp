/*
 * Builds the telemetry of one connection and turns its events into queued logs. from_config makes
 * the HTTP exporter and passes it to with_exporter, which checks the settings and needs a current
 * run time; it then fills a TelemetrySessionContext from the connection, the auth description, the
 * completed system configuration and the workspace id. Next it leases a host client from the
 * global manager under a key of host and principal, first wrapping the exporter in a circuit
 * breaker when the settings call for one. RealConnectionTelemetry then converts each operation or
 * statement state into a TelemetryFrontendLog and enqueues it on the leased client, while finish
 * hands the lease back. Any failed precondition yields the no-op telemetry instead of an error.
 */
#include "telemetry/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "telemetry/circuit_breaker.hpp"
#include "telemetry/manager.hpp"
#include "telemetry/selvandrix.hpp"
#include "util/digest.hpp"
#include "util/fd.hpp"
#include "util/json/writer.hpp"
#include "util/redact.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

namespace telemetry::runtime {

namespace {

using util::version::kVersion;
// Not the User-Agent header of the HTTP requests.
constexpr std::string_view kUserAgent = "selvandrix-sql-kernel/" KERNEL_VERSION;

#if defined(__x86_64__)
// Chosen at compile time from the target's predefined macros; any other target reports "unknown".
constexpr std::string_view kOsArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kOsArch = "aarch64";
#else
constexpr std::string_view kOsArch = "unknown";
#endif

#if defined(__APPLE__)
constexpr std::string_view kOsName = "macos";
#elif defined(__linux__)
constexpr std::string_view kOsName = "linux";
#else
constexpr std::string_view kOsName = "unknown";
#endif

// The program name: the first command-line argument, when it is valid text.
std::optional<std::string> process_name() {
  // Not through a stream: it opens without close-on-exec.
  util::UniqueFd cmdline(util::above_standard_streams(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC)));
  // When the proc file cannot be opened, as on a system without it, the name is simply left out.
  if (!cmdline) return std::nullopt;
  std::string first;
  // Reads in 4096-byte pieces until the first NUL, so a first argument longer than one buffer is
  // joined across reads.
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(cmdline.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error or end of file stops the loop and
    // keeps what was read.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(got));
    std::size_t end = piece.find('\0');
    // When the piece has no NUL, find returns npos and substr takes the whole piece.
    first.append(piece.substr(0, end));
    if (end != std::string_view::npos) break;
  }
  // An empty or non-UTF-8 name yields nullopt, so the field is omitted rather than written as
  // invalid text.
  if (first.empty() || !util::text::is_valid_utf8(first)) return std::nullopt;
  return first;
}

// Unset, empty or non-UTF-8 LANG gives no locale.
std::optional<std::string> locale_name() {
  const char* lang = std::getenv("LANG");
  if (!lang || !*lang || !util::text::is_valid_utf8(lang)) return std::nullopt;
  return std::string(lang);
}

// Defaults are built first, including the proc and environment reads, and then every field the
// caller set replaces its default. For example, a given value holding only client_app_name keeps
// all the defaults and adds that app name.
models::DriverSystemConfiguration complete(std::optional<models::DriverSystemConfiguration> given) {
  models::DriverSystemConfiguration out{
      .driver_version = std::string(kVersion),
      .runtime_name = "C++",
      .runtime_version = std::nullopt,
      .runtime_vendor = "GNU",
      .os_name = std::string(kOsName),
      .os_version = std::nullopt,
      .os_arch = std::string(kOsArch),
      .driver_name = "Selvandrix SQL Kernel",
      .client_app_name = std::nullopt,
      .locale_name = locale_name(),
      .char_set_encoding = "UTF-8",
      .process_name = process_name(),
  };
  if (!given) return out;
  // A default is replaced only when the caller's field holds a value, so an absent field never
  // erases it; the caller's value is moved out.
  auto take = [](std::optional<std::string>& to, std::optional<std::string>& from) {
    if (from) to = std::move(from);
  };
  take(out.driver_version, given->driver_version);
  take(out.runtime_name, given->runtime_name);
  take(out.runtime_version, given->runtime_version);
  take(out.runtime_vendor, given->runtime_vendor);
  take(out.os_name, given->os_name);
  take(out.os_version, given->os_version);
  take(out.os_arch, given->os_arch);
  take(out.driver_name, given->driver_name);
  take(out.client_app_name, given->client_app_name);
  take(out.locale_name, given->locale_name);
  take(out.char_set_encoding, given->char_set_encoding);
  take(out.process_name, given->process_name);
  return out;
}

struct AuthDescription {
  std::string_view auth_type;
  models::DriverAuthMech mech;
  std::optional<models::DriverAuthFlow> flow;
};

AuthDescription describe(const config::AuthConfig& auth) {
  using Mech = models::DriverAuthMech;
  using Flow = models::DriverAuthFlow;
  // Rows follow the order of the AuthConfigVariant alternatives and are indexed by the active
  // alternative; the static_assert checks their count, not their order.
  static constexpr AuthDescription kByVariant[] = {
      {"pat", Mech::PAT, std::nullopt},
      {"oauth-m2m", Mech::OAUTH, Flow::CLIENT_CREDENTIALS},
      {"oauth-u2m", Mech::OAUTH, Flow::BROWSER_BASED_AUTHENTICATION},
      {"azure-sp-m2m", Mech::OAUTH, Flow::CLIENT_CREDENTIALS},
      {"oauth-m2m-jwt", Mech::OAUTH, Flow::CLIENT_CREDENTIALS},
      {"oauth-federation", Mech::OAUTH, std::nullopt},
      {"external", Mech::OTHER, std::nullopt},
  };
  static_assert(std::size(kByVariant) == std::variant_size_v<config::AuthConfigVariant>);
  return kByVariant[auth.index()];
}

// Who a session authenticates as, for sharing a host's client: its kind and a
// digest of its credentials, never the credentials themselves. A browser login
// (whose user only its provider knows) and a caller's own provider share with
// nobody: they are named by the session's own exporter, which the client keeps
// alive as long as the name is in use.
std::string principal(const config::AuthConfig& auth, const exporter::TelemetryExporter& own_exporter) {
  using Auth = config::AuthConfig;
  // The kind string opens the digested array and also prefixes the key, so equal credentials of
  // different kinds never match.
  const auto kind = describe(auth).auth_type;
  util::json::Writer w;
  // An absent list is written as null and an empty one as [], so no scopes and empty scopes digest
  // differently.
  auto texts = [&w](const std::optional<std::vector<std::string>>& list) -> util::json::Writer& {
    if (!list) return w.null();
    w.begin_array();
    for (const auto& text : *list) w.value(text);
    return w.end_array();
  };
  w.begin_array().value(kind);
  // Returns true for Pat, OAuthM2M, AzureServicePrincipal and OAuthM2MPrivateKey, which write
  // their credential fields after the kind; every other alternative writes nothing more and cannot
  // be shared.
  bool shared = std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Auth::Pat>) {
          w.value(a.token).value(a.identity_federation_client_id);
        } else if constexpr (std::is_same_v<T, Auth::OAuthM2M>) {
          w.value(a.client_id).value(a.client_secret);
          texts(a.scopes).value(a.token_endpoint).value(a.identity_federation_client_id);
        } else if constexpr (std::is_same_v<T, Auth::AzureServicePrincipal>) {
          w.value(a.azure_client_id).value(a.azure_client_secret).value(a.azure_tenant_id);
          w.value(a.azure_workspace_resource_id).value(a.identity_federation_client_id);
        } else if constexpr (std::is_same_v<T, Auth::OAuthM2MPrivateKey>) {
          w.value(a.client_id).value(a.jwt_key_file).value(a.jwt_kid).value(a.jwt_passphrase).value(a.jwt_algorithm);
          texts(a.scopes).value(a.token_endpoint);
        } else {
          return false;
        }
        return true;
      },
      static_cast<const config::AuthConfigVariant&>(auth));
  // The exporter's address makes the key unique to this session; it is the exporter the caller
  // passed, taken before any breaker wrapping.
  if (!shared) return fmt::format("{}:session:{}", kind, static_cast<const void*>(&own_exporter));
  // The key is the kind, a colon and the 64 hex digits of the SHA-256 of the array text, so no
  // credential appears in the key.
  return fmt::format("{}:{}", kind, util::digest::sha256_hex(w.end_array().take()));
}

// A zero batch size or a non-positive flush interval or close-flush timeout turns telemetry off
// rather than failing.
bool works(const config::TelemetryConfig& settings) {
  using std::chrono::nanoseconds;
  return settings.enabled && settings.batch_size != 0 && settings.flush_interval > nanoseconds::zero() &&
         settings.close_flush_timeout > nanoseconds::zero();
}

// Holds the lease on the host's client, the shared session context and the event counter; the
// lease and context are fixed for its lifetime.
class RealConnectionTelemetry final : public ConnectionTelemetry {
 public:
  RealConnectionTelemetry(std::unique_ptr<manager::TelemetryClientLease> lease,
                          std::shared_ptr<const TelemetrySessionContext> context)
      : lease_(std::move(lease)), context_(std::move(context)) {}

  std::shared_ptr<const TelemetrySessionContext> session() const override { return context_; }

  void emit_operation(models::OperationType operation, std::chrono::nanoseconds latency,
                      const kernel_error::Error* error) override {
    // Besides the latency and any error, a plain operation reports only its type, marked as not
    // internal.
    models::SqlExecutionEvent sql_operation{
        .operation_detail = models::OperationDetail{.operation_type = operation, .is_internal_call = false}};
    enqueue(std::nullopt, std::move(sql_operation), latency, error);
  }

  void emit_statement_operation(statement::StatementTelemetryState state, std::chrono::nanoseconds latency,
                                const kernel_error::Error* error) override {
    models::SqlExecutionEvent op{.statement_type = state.statement_type,
                                 .is_compressed = state.compressed,
                                 .execution_result = state.result_format,
                                 .retry_count = state.retry_count};
    if (const auto& m = state.chunk_metrics) {
      // Truncates to whole milliseconds and keeps an absent duration absent.
      auto millis = [](const std::optional<std::chrono::nanoseconds>& d) {
        return d ? std::optional(models::whole_millis(*d)) : std::nullopt;
      };
      auto iterated = m->total_chunks_iterated;
      op.chunk_details = models::ChunkDetails{
          .initial_chunk_latency_millis = millis(m->initial_chunk_latency),
          .slowest_chunk_latency_millis = millis(m->slowest_chunk_latency),
          .total_chunks_present = m->total_chunks_present,
          .total_chunks_iterated =
              iterated ? std::optional(static_cast<std::int32_t>(std::min<std::uint32_t>(*iterated, INT32_MAX)))
                       : std::nullopt,
          .sum_chunks_download_time_millis = millis(m->sum_chunks_download_time)};
    }
    // A ResultLatency is attached only when at least one latency is known, so no empty record is
    // written.
    if (state.result_ready_latency || state.result_consumption_latency) {
      models::ResultLatency latency_record;
      if (state.result_ready_latency)
        latency_record.result_set_ready_latency_millis = models::whole_millis(*state.result_ready_latency);
      if (state.result_consumption_latency)
        latency_record.result_set_consumption_latency_millis = models::whole_millis(*state.result_consumption_latency);
      op.result_latency = latency_record;
    }
    // Always set: the poll count, the total poll latency in milliseconds, the operation type and
    // the internal flag.
    op.operation_detail = models::OperationDetail{
        .n_operation_status_calls = state.poll_count,
        .operation_status_latency_millis = models::whole_millis(state.total_poll_latency),
        .operation_type = state.operation_type,
        .is_internal_call = state.is_internal_call};
    // The state was taken by value, so its statement id can be moved into the log.
    enqueue(std::move(state.statement_id), std::move(op), latency, error);
  }

  // The stop token is handed on to the lease's release.
  void finish(std::stop_token stop) override { lease_->release(std::move(stop)); }

 private:
  void enqueue(std::optional<std::string> statement_id, models::SqlExecutionEvent operation,
               std::chrono::nanoseconds latency, const kernel_error::Error* error) {
    // Atomic, so concurrent emits get distinct event numbers; the first event of a connection is
    // numbered 1.
    const auto n = next_event_.fetch_add(1);
    // Every event copies the session's context fields into its own log.
    models::SqlDriverLog log{.session_id = context_->session_id,
                             .sql_statement_id = std::move(statement_id),
                             .system_configuration = context_->system_configuration,
                             .driver_connection_params = context_->driver_connection_params,
                             .auth_type = context_->auth_type,
                             .sql_operation = std::move(operation),
                             .operation_latency_ms = models::whole_millis(latency)};
    // Only the error's code name and SQL state are reported.
    if (error) log.error_info = sanitize_error(*error);
    lease_->client()->enqueue(models::TelemetryFrontendLog{
        .workspace_id = context_->workspace_id,
        .frontend_log_event_id = fmt::format("{}-{}", context_->session_id, n),
        .context = models::FrontendLogContext{.client_context = models::TelemetryClientContext{.user_agent = std::string(kUserAgent)},
                                              .timestamp_millis = models::unix_millis_now()},
        .entry = models::FrontendLogEntry{.sql_driver_log = std::move(log)}});
  }

  const std::unique_ptr<manager::TelemetryClientLease> lease_;
  const std::shared_ptr<const TelemetrySessionContext> context_;
  std::atomic<std::uint64_t> next_event_{1};
};

}  // namespace

// Trailing slashes are trimmed so the path follows the host with a single slash; a host without an
// http or https scheme gets https.
std::string telemetry_endpoint(std::string_view host) {
  host = util::text::trim_trailing_slashes(host);
  std::string url = host.starts_with("http://") || host.starts_with("https://") ? std::string(host)
                                                                               : "https://" + std::string(host);
  return url + "/telemetry-ext";
}

// The sign is stripped only for the digit check; a leading plus is also removed from the parsed
// text because from_chars rejects it, while a minus is kept. So "+7" gives 7, "-42" gives -42,
// "+-5", "7a" and "-" give 0, and a value past the 64-bit range fails with an out-of-range error
// and gives 0.
std::int64_t parse_workspace_id(const std::optional<std::string>& org_id) {
  if (!org_id) return 0;
  std::string_view text = *org_id;
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

models::DriverErrorInfo sanitize_error(const kernel_error::Error& error) {
  // The stack_trace member carries the SQL state, not a trace.
  return {.error_name = std::string(kernel_error::error_code_name(error.code)), .stack_trace = error.sql_state};
}

TelemetryRuntime TelemetryRuntime::from_config(const config::TelemetryConfig& settings,
                                               const config::ConnectionConfig& connection,
                                               const config::AuthConfig& auth,
                                               std::optional<models::DriverSystemConfiguration> system_configuration,
                                               std::shared_ptr<::client::http::SelvandrixHttpClient> http_client,
                                               std::string session_id) {
  // Checked here as well, so disabled telemetry builds no exporter.
  if (!works(settings)) return TelemetryRuntime();
  return with_exporter(settings, connection, auth, std::move(system_configuration),
                       std::make_shared<selvandrix::SelvandrixTelemetryExporter>(telemetry_endpoint(connection.host),
                                                                                 std::move(http_client)),
                       std::move(session_id));
}

TelemetryRuntime TelemetryRuntime::with_exporter(const config::TelemetryConfig& settings,
                                                 const config::ConnectionConfig& connection,
                                                 const config::AuthConfig& auth,
                                                 std::optional<models::DriverSystemConfiguration> system_configuration,
                                                 std::shared_ptr<exporter::TelemetryExporter> exporter,
                                                 std::string session_id) {
  if (!works(settings)) return TelemetryRuntime();
  // A new host client needs a run time for its timer.
  auto runtime = util::runtime::Handle::try_current();
  // Without a current run time the session gets no telemetry.
  if (!runtime) return TelemetryRuntime();

  auto described = describe(auth);
  // Built once per session and shared, read-only, by every event of the connection.
  auto context = std::make_shared<TelemetrySessionContext>();
  context->driver_connection_params = models::DriverConnectionParameters{
      .http_path = "/sql/1.0/warehouses/" + connection.warehouse_id,
      .mode = models::DriverMode::SEA,
      .host_info = models::HostDetails{.host_url = util::redact::without_userinfo(connection.host)},
      .auth_mech = described.mech,
      .auth_flow = described.flow,
      .enable_arrow = true,
      .enable_direct_results = true,
      .auto_commit = true};
  context->session_id = std::move(session_id);
  context->auth_type = std::string(described.auth_type);
  context->system_configuration = complete(std::move(system_configuration));
  context->workspace_id = parse_workspace_id(connection.org_id);

  // The principal is computed before wrapping, so an unshared key uses the caller's exporter; the
  // key keeps the host as given.
  manager::ClientKey key{connection.host, principal(auth, *exporter)};
  exporter = circuit_breaker::maybe_wrap_exporter(connection.host, settings, std::move(exporter));
  // The connection keeps only the returned lease; the run time handle is moved in.
  auto lease = manager::TelemetryClientManager::global().get_or_create(key, settings, std::move(exporter),
                                                                       std::move(*runtime));
  return TelemetryRuntime(std::make_shared<RealConnectionTelemetry>(std::move(lease), std::move(context)));
}

statement::StatementTelemetry TelemetryRuntime::statement_observer(models::StatementType statement_type,
                                                                   models::OperationType operation_type) const {
  // A no-op connection has no session, so its statements get no-op observers.
  if (!connection_->session()) return statement::StatementTelemetry::noop();
  return statement::StatementTelemetry::create(connection_, statement_type, operation_type);
}

}  // namespace telemetry::runtime
