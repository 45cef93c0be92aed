/*
 * Implements the C exports that open, query, drive and close a session, along with the string
 * readers and the config-to-builder translation they share. Each export runs its body inside
 * catch_ffi and refuses null pointers. It then resolves the handle through the handle registry
 * before it touches the session. Work that reaches the session runs through block_on_ffi, so the C
 * caller waits for the result. kernel_session_open takes the config handle out of the registry and
 * hands its fields to build_session. build_session fills a SessionBuilder, adding each optional
 * group only when the caller set something in it.
 */
#include "c_abi/session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "c_abi/handles.hpp"
#include "c_abi/mod.hpp"
#include "c_abi/statement.hpp"
#include "config/connection_config.hpp"
#include "logging/log.hpp"
#include "statement/transactions.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace c_abi::session {

namespace {

// Validates before copying, so a rejected argument never yields a partial string; name is used
// only in the error text, so "host" gives "host is not valid UTF-8".
Result<std::string> copy_utf8(std::string_view text, std::string_view name) {
  if (!util::text::is_valid_utf8(text))
    return Err(kernel_error::Error::invalid_argument().format("{} is not valid UTF-8", name));
  return std::string(text);
}

}  // namespace

Result<std::optional<std::string>> optional_str(const char* text, std::string_view name) {
  if (text == nullptr) return std::nullopt;
  return copy_utf8(text, name);
}

Result<std::string> required_str(const char* text, std::string_view name) {
  if (text == nullptr)
    return Err(kernel_error::Error::invalid_argument().format("{} must not be null", name));
  return copy_utf8(text, name);
}

LogLevelChoice resolve_log_level(const char* level) {
  if (level == nullptr) return {};
  // Invalid UTF-8 falls back to the default, because the return type has no error channel; "Info"
  // gives off=false and the directive KERNEL_TARGET followed by "=info", and the text is never
  // checked against a list of level names.
  std::string_view text(level);
  if (!util::text::is_valid_utf8(text)) return {};
  if (util::text::equals_ignore_ascii_case(text, "off")) return {.off = true, .directive = std::nullopt};
  // Lower-casing ASCII is enough: level names are ASCII, so other letters never match one.
  return {.off = false, .directive = std::string(logging::KERNEL_TARGET) + "=" + util::text::to_ascii_lower(text)};
}

namespace {

using kernel_error::Error;

// A Warehouse spec is built directly, with its host normalised and no org id. Any other spec is
// read as HttpPath, and from_http_path parses its host and path and may fail.
Result<config::ConnectionConfig> connection_record(const ConnectionSpec& spec) {
  if (const auto* warehouse = std::get_if<ConnectionSpec::Warehouse>(&spec))
    return config::ConnectionConfig{.host = config::normalise_host(warehouse->host),
                                    .warehouse_id = warehouse->warehouse_id,
                                    .org_id = std::nullopt};
  const auto& path = std::get<ConnectionSpec::HttpPath>(spec);
  return config::ConnectionConfig::from_http_path(path.host, path.http_path);
}

}  // namespace

// Takes the config by value so its strings can be moved into the builder. Connection is checked
// before auth, so a config missing both reports the connection message.
Result<::session::Session> build_session(KernelSessionConfig config) {
  if (!config.connection)
    return Err(Error::invalid_argument().message(
        "session config requires a connection (set_warehouse or set_http_path)"));
  if (!config.auth)
    return Err(Error::invalid_argument().message(
        "session config requires auth (set_auth_pat, set_auth_m2m, set_auth_m2m_jwt, or set_auth_u2m)"));
  // Either conversion can fail, and KERNEL_ASSIGN_OR_RETURN then returns its error before any
  // builder exists.
  KERNEL_ASSIGN_OR_RETURN(auto connection, connection_record(*config.connection));
  // The handle-wide endpoint, scopes, federation id and token cache go in beside the auth choice,
  // because auth_spec_to_config decides per auth kind which of them override or add to it.
  KERNEL_ASSIGN_OR_RETURN(auto auth, auth_spec_to_config(std::move(*config.auth), std::move(config.oauth_token_endpoint),
                                                         std::move(config.oauth_scopes),
                                                         std::move(config.identity_federation_client_id),
                                                         std::move(config.token_cache)));
  ::session::SessionBuilder builder;
  builder.auth(std::move(auth)).connection(std::move(connection)).session_conf(std::move(config.session_conf));
  // Without any HTTP setting, session open applies its own defaults.
  if (!config.custom_headers.empty() || config.request_timeout || config.max_connections || config.retry)
    builder.http(merge_http_config(std::move(config.custom_headers), config.request_timeout, config.max_connections,
                                   config.retry));
  // The proxy is copied field by field from the interface's ProxySpec into the config type.
  if (config.proxy)
    builder.proxy(config::ProxyConfig{.url = std::move(config.proxy->url),
                                      .username = std::move(config.proxy->username),
                                      .password = std::move(config.proxy->password),
                                      .bypass_hosts = std::move(config.proxy->bypass_hosts)});
  // The builder gets TLS settings only when a CA bundle, a client cert or either relaxation flag
  // is set. client_key_pem is not tested because kernel_session_config_set_tls_client_certificate
  // sets it together with the cert.
  const auto& tls = config.tls;
  if (tls.custom_ca_cert || tls.client_cert_pem || tls.allow_self_signed || tls.allow_hostname_mismatch)
    builder.tls(std::move(config.tls));
  // Catalog and schema defaults are always left empty here; only the transaction flag comes from
  // the config.
  builder.defaults(config::DefaultOpts{.catalog = std::nullopt,
                                       .schema = std::nullopt,
                                       .ignore_transactions = config.ignore_transactions});
  // Result and telemetry settings are passed whether or not a setter touched them, so their own
  // defaults travel with them.
  builder.result(std::move(config.result)).telemetry(std::move(config.telemetry));
  if (config.driver_system_configuration)
    builder.driver_system_configuration(std::move(*config.driver_system_configuration));
  // open does the work of starting the session; kernel_session_open calls build_session inside
  // block_on_ffi, so the caller blocks until open returns.
  return builder.open();
}

}  // namespace c_abi::session

namespace {

using kernel_error::Error;

// All null-pointer refusals share this shape: InvalidArgument carrying the export's fixed text.
Status null_arg(const char* message) { return Err(Error::invalid_argument().message(message)); }

// Runs a transaction operation on the session through the blocking bridge.
template <typename Op>
KernelStatus run_on_session(KernelSession* handle, const char* function, const char* null_message, Op op) {
  // The null check comes before resolve, so a NULL handle gets the export's own message rather
  // than a registry refusal. The lambda captures live->session by value, not the handle pointer.
  return c_abi::catch_ffi([&]() -> Status {
    if (handle == nullptr) return null_arg(null_message);
    KERNEL_ASSIGN_OR_RETURN(KernelSession * live, c_abi::handles::resolve(handle, function));
    return c_abi::block_on_ffi([session = live->session, op]() { return op(session); });
  });
}

}  // namespace

extern "C" {

// When config is non-null but not a live handle, release's refusal is returned and nothing is
// freed. When config is live, it is released even if out is NULL, so the caller must not use
// config again after this call.
KERNEL_API KernelStatus kernel_session_open(KernelSessionConfig* config, KernelSession** out) {
  // Owned from here on when it is live: released on every path, also when out is NULL.
  std::unique_ptr<KernelSessionConfig> owned;
  return c_abi::catch_ffi([&]() -> Status {
    if (config != nullptr) {
      KERNEL_ASSIGN_OR_RETURN(owned, c_abi::handles::release(config, "kernel_session_open"));
    }
    if (owned == nullptr || out == nullptr) return null_arg("kernel_session_open: config and out must be non-null");
    // The settings are moved out and the heap box is freed before the blocking build, so the box
    // is not held while the session opens.
    KernelSessionConfig settings = std::move(*owned);
    owned.reset();
    // The lambda owns the settings and build_session receives them by move. When the build fails,
    // *out is left untouched.
    KERNEL_ASSIGN_OR_RETURN(auto session, c_abi::block_on_ffi([settings = std::move(settings)]() mutable {
                              return c_abi::session::build_session(std::move(settings));
                            }));
    *out = c_abi::handles::adopt(new KernelSession{std::move(session)});
    return {};
  });
}

// Inherited handles report success and are neither freed nor closed. Any other handle is released
// and its box freed before close runs, so the handle is gone even when close returns an error.
KERNEL_API KernelStatus kernel_session_close(KernelSession* session) {
  return c_abi::catch_ffi([&]() -> Status {
    if (session == nullptr) return null_arg("kernel_session_close: session must not be null");
    if (c_abi::handles::forget_inherited(session)) return {};  // the parent's: left as it is
    KERNEL_ASSIGN_OR_RETURN(auto owned, c_abi::handles::release(session, "kernel_session_close"));
    ::session::Session shared = std::move(owned->session);
    owned.reset();
    return c_abi::block_on_ffi([shared = std::move(shared)]() mutable { return std::move(shared).close(); });
  });
}

// Commit, rollback and set_autocommit differ only in the operation that run_on_session hands the
// session to.
KERNEL_API KernelStatus kernel_session_commit(KernelSession* session) {
  return run_on_session(session, "kernel_session_commit", "kernel_session_commit: session must not be null",
                        [](const ::session::Session& s) { return statement::transactions::commit(s); });
}

KERNEL_API KernelStatus kernel_session_rollback(KernelSession* session) {
  return run_on_session(session, "kernel_session_rollback", "kernel_session_rollback: session must not be null",
                        [](const ::session::Session& s) { return statement::transactions::rollback(s); });
}

KERNEL_API KernelStatus kernel_session_set_autocommit(KernelSession* session, bool autocommit) {
  return run_on_session(session, "kernel_session_set_autocommit", "kernel_session_set_autocommit: session must not be null",
                        [autocommit](const ::session::Session& s) {
                          return statement::transactions::set_autocommit(s, autocommit);
                        });
}

// Reads the session's atomic flag with no blocking bridge. The session is resolved before out is
// checked, so a handle that is not live is reported ahead of a null out.
KERNEL_API KernelStatus kernel_session_get_autocommit(KernelSession* session, bool* out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (session == nullptr) return null_arg("kernel_session_get_autocommit: session must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelSession * live, c_abi::handles::resolve(session, "kernel_session_get_autocommit"));
    if (out == nullptr) return null_arg("kernel_session_get_autocommit: out must not be null");
    *out = live->session->autocommit.load();
    return {};
  });
}

// Like get_autocommit, this reads an atomic flag directly; true means the session's closed flag is
// not set.
KERNEL_API KernelStatus kernel_session_is_open(KernelSession* session, bool* out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (session == nullptr) return null_arg("kernel_session_is_open: session must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelSession * live, c_abi::handles::resolve(session, "kernel_session_is_open"));
    if (out == nullptr) return null_arg("kernel_session_is_open: out must not be null");
    *out = !live->session->closed.load();
    return {};
  });
}

// A timeout of zero means no limit, so limit stays empty and test_connection_with_timeout gets
// nullopt. Any other count of seconds is converted with saturating_duration rather than a plain
// std::chrono cast.
KERNEL_API KernelStatus kernel_session_test(KernelSession* session, std::uint64_t timeout_secs) {
  std::optional<std::chrono::nanoseconds> limit;
  if (timeout_secs != 0) limit = util::time::saturating_duration<std::chrono::seconds>(timeout_secs);
  return run_on_session(session, "kernel_session_test", "kernel_session_test: session must not be null",
                        [limit](const ::session::Session& s) {
                          return statement::transactions::test_connection_with_timeout(s, limit);
                        });
}

// Both pointers are checked together, before resolve. The new statement is built from the session
// the handle holds, and its handle is registered through adopt.
KERNEL_API KernelStatus kernel_session_new_statement(KernelSession* session, KernelStatement** out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (session == nullptr || out == nullptr)
      return null_arg("kernel_session_new_statement: session and out must be non-null");
    KERNEL_ASSIGN_OR_RETURN(KernelSession * live, c_abi::handles::resolve(session, "kernel_session_new_statement"));
    *out = c_abi::handles::adopt(new KernelStatement{statement::mutable_::Statement(live->session)});
    return {};
  });
}

}  // extern "C"
