/*
 * Implements the session-config handle: its creation and freeing, one setter export per setting,
 * and the helpers build_session uses to turn the stored specs into auth and HTTP config. Every
 * setter goes through with_config, which catches exceptions and checks and resolves the handle. It
 * then runs a body that validates every argument before assigning, so a refused call leaves the
 * config unchanged. Most setters overwrite their field; set_custom_header appends instead, and
 * set_session_conf inserts or replaces by key. The stored values are read only when
 * kernel_session_open builds the session.
 */
#include "c_abi/session_config.hpp"

#include <algorithm>
#include <memory>

#include "c_abi/handles.hpp"
#include "c_abi/mod.hpp"
#include "c_abi/session.hpp"
#include "client/http/headers.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"
#include "util/catch_all.hpp"

namespace c_abi::session {

using kernel_error::Error;

namespace {

// A missing string and a string that names no scopes both give nothing, so " , ," parses to an
// empty list and counts as unset.
std::optional<std::vector<std::string>> scopes_if_any(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto scopes = parse_scopes(*text);
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

// The handle-wide OAuth scopes when they name any, else the choice's own.
std::optional<std::vector<std::string>> chosen_scopes(const std::optional<std::string>& oauth_scopes,
                                                      const std::optional<std::string>& own) {
  // The handle-wide scopes win only when they parse to at least one scope: "a,b" overrides the
  // choice's own scopes, while "" falls through to them.
  if (auto scopes = scopes_if_any(oauth_scopes)) return scopes;
  return scopes_if_any(own);
}

}  // namespace

// Splits on every comma, trims each piece with trim_unicode and drops the empty ones. " read ,
// ,write" gives {"read", "write"}, and text with no comma yields one trimmed piece or none.
std::vector<std::string> parse_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    // When no comma remains, npos as the length takes the rest of the text; otherwise the piece
    // runs from start to just before the comma.
    auto piece = util::text::trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) scopes.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return scopes;
}

// Each auth kind mixes its own fields with the handle-wide settings in its own way. M2M takes the
// handle-wide scopes and endpoint. M2M JWT lets them override its own scopes and token_url, and
// gets no federation client id. Only U2M receives token_cache. PAT and Azure take only the
// federation client id.
Result<config::AuthConfig> auth_spec_to_config(AuthSpec auth, std::optional<std::string> token_endpoint,
                                               std::optional<std::string> oauth_scopes,
                                               std::optional<std::string> identity_federation_client_id,
                                               config::TokenCacheConfig token_cache) {
  // An empty endpoint counts as unset, so it never overrides a JWT token_url and never reaches an
  // auth record as "".
  if (token_endpoint && token_endpoint->empty()) token_endpoint.reset();

  if (auto* pat = std::get_if<AuthSpec::Pat>(&auth))
    return config::AuthConfig::pat(std::move(pat->token), std::move(identity_federation_client_id));

  if (auto* m2m = std::get_if<AuthSpec::M2m>(&auth)) {
    return config::AuthConfig::oauth_m2m(std::move(m2m->client_id), std::move(m2m->client_secret),
                                         scopes_if_any(oauth_scopes), std::move(token_endpoint),
                                         std::move(identity_federation_client_id));
  }

  if (auto* jwt = std::get_if<AuthSpec::M2mJwt>(&auth)) {
    auto scopes = chosen_scopes(oauth_scopes, jwt->scopes);
    // A non-empty handle-wide endpoint replaces the JWT's own token_url; otherwise the JWT's
    // token_url, which may itself be empty, is used.
    auto token_url = token_endpoint ? std::move(token_endpoint) : std::move(jwt->token_url);
    return config::AuthConfig::oauth_m2m_private_key(std::move(jwt->client_id), std::move(jwt->jwt_key_file),
                                                     std::move(jwt->jwt_kid), std::move(jwt->jwt_passphrase),
                                                     std::move(jwt->jwt_algorithm), std::move(scopes),
                                                     std::move(token_url));
  }

  if (auto* u2m = std::get_if<AuthSpec::U2m>(&auth)) {
    config::AuthConfig::OAuthU2M record;
    record.client_id = std::move(u2m->client_id);
    record.scopes = chosen_scopes(oauth_scopes, u2m->scopes);
    // A port becomes a one-element list of redirect ports; with no port the record keeps its
    // default list.
    if (u2m->redirect_port) record.redirect_ports = std::vector<std::uint16_t>{*u2m->redirect_port};
    record.token_cache = std::move(token_cache);
    record.token_endpoint = std::move(token_endpoint);
    record.identity_federation_client_id = std::move(identity_federation_client_id);
    return config::AuthConfig(std::move(record));
  }

  // Any kind not matched above is taken to be AzureSp; std::get throws if the variant holds
  // anything else.
  auto& azure = std::get<AuthSpec::AzureSp>(auth);
  return config::AuthConfig::azure_service_principal(
      std::move(azure.azure_client_id), std::move(azure.azure_client_secret), std::move(azure.azure_tenant_id),
      std::move(azure.azure_workspace_resource_id), std::move(identity_federation_client_id));
}

// Starts from HttpConfig's defaults and overwrites only what was set. The headers are always
// taken, even when the list is empty. A retry spec replaces the min wait, max wait and attempt
// count together; the overall timeout keeps its default unless the spec carries one.
config::HttpConfig merge_http_config(std::vector<std::pair<std::string, std::string>> custom_headers,
                                     std::optional<std::chrono::nanoseconds> request_timeout,
                                     std::optional<std::size_t> max_connections,
                                     const std::optional<RetrySpec>& retry) {
  config::HttpConfig http;  // its defaults are session open's
  http.custom_headers = std::move(custom_headers);
  if (request_timeout) http.request_timeout = *request_timeout;
  if (max_connections) http.max_connections = *max_connections;
  if (retry) {
    http.retry_min_wait = retry->min_wait;
    http.retry_max_wait = retry->max_wait;
    http.retry_max_attempts = retry->max_retries;
    if (retry->overall_timeout) http.retry_overall_timeout = *retry->overall_timeout;
  }
  return http;
}

}  // namespace c_abi::session

namespace {

using c_abi::session::AuthSpec;
using c_abi::session::optional_str;
using c_abi::session::required_str;
using kernel_error::Error;

// Every refusal from the setters is an InvalidArgument with a fixed message.
Error invalid(std::string_view message) { return Error::invalid_argument().message(message); }

// Runs a setter: the handle is checked first; `body` reads and checks every
// argument before it writes anything, so a failure leaves the handle as it was.
template <typename Body>
KernelStatus with_config(KernelSessionConfig* config, const char* function, Body&& body) {
  return c_abi::catch_ffi([&]() -> Status {
    if (config == nullptr) return Err(invalid("config handle must not be null"));
    KERNEL_ASSIGN_OR_RETURN(KernelSessionConfig * live, c_abi::handles::resolve(config, function));
    return body(*live);
  });
}

// Copies len bytes from data into an owned buffer, so the caller may free its own buffer after the
// call; a null pointer gives nothing, and len 0 gives an empty buffer.
std::optional<config::Bytes> copy_bytes(const std::uint8_t* data, std::size_t len) {
  if (data == nullptr) return std::nullopt;
  return config::Bytes(data, data + len);
}

}  // namespace

// Registers a fresh default config. Connection and auth start unset, so build_session refuses it
// until both have been set.
extern "C" KernelStatus kernel_session_config_new(KernelSessionConfig** out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (out == nullptr) return Err(invalid("kernel_session_config_new: out must not be null"));
    *out = c_abi::handles::adopt(new KernelSessionConfig());
    return {};
  });
}

extern "C" void kernel_session_config_free(KernelSessionConfig* config) {
  // NULL is a no-op and a success keeps the last error; a handle that is not
  // live is never freed: its refusal becomes the last error.
  if (config == nullptr) return;
  // The registry's first use and a refusal's text need memory: nothing may
  // throw into the C caller.
  try {
    if (c_abi::handles::forget_inherited(config)) return;  // the parent's: left as it is
    auto released = c_abi::handles::release(config, "kernel_session_config_free");  // a live one is freed here
    // This export returns void, so a refusal can only be stored as the last error, not returned.
    if (!released) c_abi::error::store_error(std::move(released).error());
  } KERNEL_CATCH_ALL {
    // Out of memory: the refusal goes unreported, the handle untouched.
  }
}

// Switches connection to the Warehouse form and drops any earlier HTTP-path choice; the host is
// stored raw and normalised only when the session is built.
extern "C" KernelStatus kernel_session_config_set_warehouse(KernelSessionConfig* config, const char* host,
                                                            const char* warehouse_id) {
  return with_config(config, "kernel_session_config_set_warehouse", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto h, required_str(host, "host"));
    KERNEL_ASSIGN_OR_RETURN(auto id, required_str(warehouse_id, "warehouse_id"));
    c.connection = c_abi::session::ConnectionSpec::Warehouse{std::move(h), std::move(id)};
    return {};
  });
}

// Drops any warehouse choice; the path is stored unparsed, so a malformed path is reported by
// kernel_session_open rather than here.
extern "C" KernelStatus kernel_session_config_set_http_path(KernelSessionConfig* config, const char* host,
                                                            const char* http_path) {
  return with_config(config, "kernel_session_config_set_http_path", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto h, required_str(host, "host"));
    KERNEL_ASSIGN_OR_RETURN(auto path, required_str(http_path, "http_path"));
    c.connection = c_abi::session::ConnectionSpec::HttpPath{std::move(h), std::move(path)};
    return {};
  });
}

// Each auth setter replaces the whole auth choice, so setting a PAT after M2M discards the client
// id and secret.
extern "C" KernelStatus kernel_session_config_set_auth_pat(KernelSessionConfig* config, const char* token) {
  return with_config(config, "kernel_session_config_set_auth_pat", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto t, required_str(token, "token"));
    c.auth = AuthSpec::Pat{std::move(t)};
    return {};
  });
}

// Both the id and the secret are required and are read before auth is touched, so a NULL secret
// keeps the earlier auth choice.
extern "C" KernelStatus kernel_session_config_set_auth_m2m(KernelSessionConfig* config, const char* client_id,
                                                           const char* client_secret) {
  return with_config(config, "kernel_session_config_set_auth_m2m", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto id, required_str(client_id, "client_id"));
    KERNEL_ASSIGN_OR_RETURN(auto secret, required_str(client_secret, "client_secret"));
    c.auth = AuthSpec::M2m{std::move(id), std::move(secret)};
    return {};
  });
}

// Client id, key file and key id are required; passphrase, algorithm, scopes and token URL may be
// NULL. The scopes are kept as raw text here and are split only when the session is built.
extern "C" KernelStatus kernel_session_config_set_auth_m2m_jwt(KernelSessionConfig* config,
                                                               const char* client_id,
                                                               const char* jwt_key_file,
                                                               const char* jwt_kid,
                                                               const char* jwt_passphrase,
                                                               const char* jwt_algorithm,
                                                               const char* scopes,
                                                               const char* token_url) {
  return with_config(config, "kernel_session_config_set_auth_m2m_jwt", [&](KernelSessionConfig& c) -> Status {
    AuthSpec::M2mJwt jwt;
    KERNEL_ASSIGN_OR_RETURN(jwt.client_id, required_str(client_id, "client_id"));
    KERNEL_ASSIGN_OR_RETURN(jwt.jwt_key_file, required_str(jwt_key_file, "jwt_key_file"));
    KERNEL_ASSIGN_OR_RETURN(jwt.jwt_kid, required_str(jwt_kid, "jwt_kid"));
    KERNEL_ASSIGN_OR_RETURN(jwt.jwt_passphrase, optional_str(jwt_passphrase, "jwt_passphrase"));
    KERNEL_ASSIGN_OR_RETURN(jwt.jwt_algorithm, optional_str(jwt_algorithm, "jwt_algorithm"));
    KERNEL_ASSIGN_OR_RETURN(jwt.scopes, optional_str(scopes, "scopes"));
    KERNEL_ASSIGN_OR_RETURN(jwt.token_url, optional_str(token_url, "token_url"));
    c.auth = std::move(jwt);
    return {};
  });
}

// Every U2M argument is optional. A redirect port of 0 means no port, so port 0 itself cannot be
// requested.
extern "C" KernelStatus kernel_session_config_set_auth_u2m(KernelSessionConfig* config, const char* client_id,
                                                           uint16_t redirect_port, const char* scopes) {
  return with_config(config, "kernel_session_config_set_auth_u2m", [&](KernelSessionConfig& c) -> Status {
    AuthSpec::U2m u2m;
    KERNEL_ASSIGN_OR_RETURN(u2m.client_id, optional_str(client_id, "client_id"));
    KERNEL_ASSIGN_OR_RETURN(u2m.scopes, optional_str(scopes, "scopes"));
    if (redirect_port != 0) u2m.redirect_port = redirect_port;
    c.auth = std::move(u2m);
    return {};
  });
}

// Client id and secret are required; tenant and workspace resource id may be NULL.
extern "C" KernelStatus kernel_session_config_set_auth_azure_sp(KernelSessionConfig* config,
                                                                const char* azure_client_id,
                                                                const char* azure_client_secret,
                                                                const char* azure_tenant_id,
                                                                const char* azure_workspace_resource_id) {
  return with_config(config, "kernel_session_config_set_auth_azure_sp", [&](KernelSessionConfig& c) -> Status {
    AuthSpec::AzureSp azure;
    KERNEL_ASSIGN_OR_RETURN(azure.azure_client_id, required_str(azure_client_id, "azure_client_id"));
    KERNEL_ASSIGN_OR_RETURN(azure.azure_client_secret, required_str(azure_client_secret, "azure_client_secret"));
    KERNEL_ASSIGN_OR_RETURN(azure.azure_tenant_id, optional_str(azure_tenant_id, "azure_tenant_id"));
    KERNEL_ASSIGN_OR_RETURN(azure.azure_workspace_resource_id,
                            optional_str(azure_workspace_resource_id, "azure_workspace_resource_id"));
    c.auth = std::move(azure);
    return {};
  });
}

// Stored apart from the auth choice, so it survives a later auth setter; the PAT, M2M, U2M and
// Azure records receive it.
extern "C" KernelStatus kernel_session_config_set_identity_federation_client_id(KernelSessionConfig* config,
                                                                                const char* client_id) {
  return with_config(config, "kernel_session_config_set_identity_federation_client_id", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(c.identity_federation_client_id, required_str(client_id, "client_id"));
    return {};
  });
}

// Scopes are stored as raw text; an empty or all-comma value is accepted here and later treated as
// unset.
extern "C" KernelStatus kernel_session_config_set_oauth_scopes(KernelSessionConfig* config, const char* scopes) {
  return with_config(config, "kernel_session_config_set_oauth_scopes", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(c.oauth_scopes, required_str(scopes, "scopes"));
    return {};
  });
}

// An empty endpoint is accepted here; auth_spec_to_config later treats it as unset.
extern "C" KernelStatus kernel_session_config_set_oauth_token_endpoint(KernelSessionConfig* config,
                                                                       const char* token_endpoint) {
  return with_config(config, "kernel_session_config_set_oauth_token_endpoint", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(c.oauth_token_endpoint, required_str(token_endpoint, "token_endpoint"));
    return {};
  });
}

// The cache config reaches only U2M auth. The whole record is replaced, and a NULL passphrase is
// stored as none.
extern "C" KernelStatus kernel_session_config_set_u2m_token_cache_config(KernelSessionConfig* config, bool enabled,
                                                                         const char* passphrase) {
  return with_config(config, "kernel_session_config_set_u2m_token_cache_config", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto secret, optional_str(passphrase, "passphrase"));
    c.token_cache = config::TokenCacheConfig{.passphrase = std::move(secret), .enabled = enabled};
    return {};
  });
}

// The URL is required and the other three parts are optional; bypass_hosts is kept as one unsplit
// string. A new call replaces every part, so parts left NULL become empty.
extern "C" KernelStatus kernel_session_config_set_proxy(KernelSessionConfig* config, const char* url,
                                                        const char* username, const char* password,
                                                        const char* bypass_hosts) {
  return with_config(config, "kernel_session_config_set_proxy", [&](KernelSessionConfig& c) -> Status {
    c_abi::session::ProxySpec proxy;
    KERNEL_ASSIGN_OR_RETURN(proxy.url, required_str(url, "proxy url"));
    KERNEL_ASSIGN_OR_RETURN(proxy.username, optional_str(username, "proxy username"));
    KERNEL_ASSIGN_OR_RETURN(proxy.password, optional_str(password, "proxy password"));
    KERNEL_ASSIGN_OR_RETURN(proxy.bypass_hosts, optional_str(bypass_hosts, "proxy bypass_hosts"));
    c.proxy = std::move(proxy);
    return {};
  });
}

// NULL is refused explicitly, so copy_bytes always yields a buffer here. A len of 0 stores an
// empty bundle, and build_session still counts it as set.
extern "C" KernelStatus kernel_session_config_set_tls_trusted_certs(KernelSessionConfig* config,
                                                                    const uint8_t* pem, size_t len) {
  return with_config(config, "kernel_session_config_set_tls_trusted_certs", [&](KernelSessionConfig& c) -> Status {
    if (pem == nullptr) return Err(invalid("trusted certs pem must not be null"));
    c.tls.custom_ca_cert = copy_bytes(pem, len);
    return {};
  });
}

extern "C" KernelStatus kernel_session_config_set_tls_client_certificate(KernelSessionConfig* config,
                                                                         const uint8_t* cert_pem, size_t cert_len,
                                                                         const uint8_t* key_pem, size_t key_len) {
  // The cert and key are both checked before either is stored, so a bad key leaves any earlier
  // pair intact.
  return with_config(config, "kernel_session_config_set_tls_client_certificate", [&](KernelSessionConfig& c) -> Status {
    if (cert_pem == nullptr || cert_len == 0)
      return Err(invalid("mTLS client cert must be a non-empty PEM buffer"));
    if (key_pem == nullptr || key_len == 0) return Err(invalid("mTLS client key must be a non-empty PEM buffer"));
    auto cert = copy_bytes(cert_pem, cert_len);
    auto key = copy_bytes(key_pem, key_len);
    c.tls.client_cert_pem = std::move(cert);
    c.tls.client_key_pem = std::move(key);
    return {};
  });
}

// false clears the flag; build_session passes TLS settings only when at least one setting is
// present or true.
extern "C" KernelStatus kernel_session_config_set_tls_allow_self_signed(KernelSessionConfig* config, bool allow) {
  return with_config(config, "kernel_session_config_set_tls_allow_self_signed", [&](KernelSessionConfig& c) -> Status {
    c.tls.allow_self_signed = allow;
    return {};
  });
}

// As with allow_self_signed, false leaves the flag cleared, and it alone does not make
// build_session pass TLS settings.
extern "C" KernelStatus kernel_session_config_set_tls_skip_hostname_verification(KernelSessionConfig* config,
                                                                                 bool skip) {
  return with_config(config, "kernel_session_config_set_tls_skip_hostname_verification", [&](KernelSessionConfig& c) -> Status {
    c.tls.allow_hostname_mismatch = skip;
    return {};
  });
}

// A value of 0 clears any earlier timeout, leaving session open's default; any other value is
// taken as milliseconds.
extern "C" KernelStatus kernel_session_config_set_request_timeout(KernelSessionConfig* config, uint64_t timeout_ms) {
  return with_config(config, "kernel_session_config_set_request_timeout", [&](KernelSessionConfig& c) -> Status {
    if (timeout_ms == 0)
      c.request_timeout.reset();
    else
      c.request_timeout = c_abi::duration_from_millis(timeout_ms);
    return {};
  });
}

// Zero is refused rather than read as "use the default", so once set, the limit can only be
// changed, not cleared.
extern "C" KernelStatus kernel_session_config_set_max_connections(KernelSessionConfig* config,
                                                                  size_t max_connections) {
  return with_config(config, "kernel_session_config_set_max_connections", [&](KernelSessionConfig& c) -> Status {
    if (max_connections == 0) return Err(invalid("max_connections must be greater than 0"));
    c.max_connections = max_connections;
    return {};
  });
}

// A min_wait of 0 is refused. A max below the min is raised to the min with a warning, so min 500
// with max 100 stores a max of 500. An overall timeout of 0 means none, and a non-zero one below
// the min is kept with a warning.
extern "C" KernelStatus kernel_session_config_set_retry_config(KernelSessionConfig* config, uint64_t min_wait_ms,
                                                               uint64_t max_wait_ms, uint32_t max_retries,
                                                               uint64_t overall_timeout_ms) {
  return with_config(config, "kernel_session_config_set_retry_config", [&](KernelSessionConfig& c) -> Status {
    if (min_wait_ms == 0) return Err(invalid("retry min_wait_ms must be > 0"));
    std::uint64_t effective_max = max_wait_ms;
    if (max_wait_ms < min_wait_ms) {
      // A backoff bound is a tuning hint: raise it rather than refuse the call.
      logging::warn(
          "retry max_wait_ms is below min_wait_ms; raising max_wait_ms to min_wait_ms (a backoff bound is a "
          "tuning hint, not a hard failure)",
          {{"min_wait_ms", min_wait_ms}, {"max_wait_ms", max_wait_ms}});
      effective_max = min_wait_ms;
    }
    if (overall_timeout_ms != 0 && overall_timeout_ms < min_wait_ms) {
      logging::warn(
          "retry overall_timeout_ms is below min_wait_ms; the retry budget is exhausted before the first "
          "backoff, so no retries will run",
          {{"overall_timeout_ms", overall_timeout_ms}, {"min_wait_ms", min_wait_ms}, {"max_retries", max_retries}});
    }
    c_abi::session::RetrySpec retry;
    retry.min_wait = c_abi::duration_from_millis(min_wait_ms);
    retry.max_wait = c_abi::duration_from_millis(effective_max);
    if (overall_timeout_ms != 0) retry.overall_timeout = c_abi::duration_from_millis(overall_timeout_ms);
    // Counts above MAX_RETRIES are clamped rather than refused.
    retry.max_retries = std::min(max_retries, c_abi::session::MAX_RETRIES);
    c.retry = retry;
    return {};
  });
}

// Headers are appended, so two calls with the same name keep both entries.
extern "C" KernelStatus kernel_session_config_set_custom_header(KernelSessionConfig* config, const char* name,
                                                                const char* value) {
  return with_config(config, "kernel_session_config_set_custom_header", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto n, required_str(name, "header name"));
    KERNEL_ASSIGN_OR_RETURN(auto v, required_str(value, "header value"));
    // Refused here, with the rules session open applies, rather than at open.
    if (auto problem = client::http::custom_header_problem(n, v)) return Err(invalid(*problem));
    c.custom_headers.emplace_back(std::move(n), std::move(v));
    return {};
  });
}

// A later value for the same key replaces the earlier one.
extern "C" KernelStatus kernel_session_config_set_session_conf(KernelSessionConfig* config, const char* key,
                                                               const char* value) {
  return with_config(config, "kernel_session_config_set_session_conf", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto k, required_str(key, "session_conf key"));
    KERNEL_ASSIGN_OR_RETURN(auto v, required_str(value, "session_conf value"));
    c.session_conf.insert_or_assign(std::move(k), std::move(v));
    return {};
  });
}

// Both strings are read first; apply_client_conf then does both the checking and the writing into
// the result settings.
extern "C" KernelStatus kernel_session_config_set_client_conf(KernelSessionConfig* config, const char* key,
                                                              const char* value) {
  return with_config(config, "kernel_session_config_set_client_conf", [&](KernelSessionConfig& c) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto k, required_str(key, "client_conf key"));
    KERNEL_ASSIGN_OR_RETURN(auto v, required_str(value, "client_conf value"));
    return c.result.apply_client_conf(k, v);  // changes nothing when it fails
  });
}

// Only the flag is stored; build_session passes it as the ignore_transactions default.
extern "C" KernelStatus kernel_session_config_set_ignore_transactions(KernelSessionConfig* config, bool ignore) {
  return with_config(config, "kernel_session_config_set_ignore_transactions", [&](KernelSessionConfig& c) -> Status {
    c.ignore_transactions = ignore;
    return {};
  });
}

// All twelve strings are optional. The whole record replaces any earlier one, so omitted fields
// become empty rather than keeping their old values.
extern "C" KernelStatus kernel_session_config_set_driver_system_configuration(
    KernelSessionConfig* config, const char* driver_name, const char* driver_version, const char* runtime_name,
    const char* runtime_version, const char* runtime_vendor, const char* os_name, const char* os_version,
    const char* os_arch, const char* client_app_name, const char* locale_name, const char* char_set_encoding,
    const char* process_name) {
  return with_config(config, "kernel_session_config_set_driver_system_configuration", [&](KernelSessionConfig& c) -> Status {
    // Read in the record's member order, not the argument order.
    telemetry::models::DriverSystemConfiguration d;
    KERNEL_ASSIGN_OR_RETURN(d.driver_version, optional_str(driver_version, "driver_version"));
    KERNEL_ASSIGN_OR_RETURN(d.runtime_name, optional_str(runtime_name, "runtime_name"));
    KERNEL_ASSIGN_OR_RETURN(d.runtime_version, optional_str(runtime_version, "runtime_version"));
    KERNEL_ASSIGN_OR_RETURN(d.runtime_vendor, optional_str(runtime_vendor, "runtime_vendor"));
    KERNEL_ASSIGN_OR_RETURN(d.os_name, optional_str(os_name, "os_name"));
    KERNEL_ASSIGN_OR_RETURN(d.os_version, optional_str(os_version, "os_version"));
    KERNEL_ASSIGN_OR_RETURN(d.os_arch, optional_str(os_arch, "os_arch"));
    KERNEL_ASSIGN_OR_RETURN(d.driver_name, optional_str(driver_name, "driver_name"));
    KERNEL_ASSIGN_OR_RETURN(d.client_app_name, optional_str(client_app_name, "client_app_name"));
    KERNEL_ASSIGN_OR_RETURN(d.locale_name, optional_str(locale_name, "locale_name"));
    KERNEL_ASSIGN_OR_RETURN(d.char_set_encoding, optional_str(char_set_encoding, "char_set_encoding"));
    KERNEL_ASSIGN_OR_RETURN(d.process_name, optional_str(process_name, "process_name"));
    c.driver_system_configuration = std::move(d);
    return {};
  });
}

extern "C" KernelStatus kernel_session_config_set_telemetry_config(KernelSessionConfig* config, bool enabled,
                                                                   size_t batch_size, uint64_t flush_interval_ms,
                                                                   uint32_t max_retries, uint64_t retry_delay_ms,
                                                                   uint64_t close_flush_timeout_ms) {
  // Batch size, flush interval and close-flush timeout must be non-zero; max retries and retry
  // delay may be 0. The circuit-breaker fields are left to their own setter.
  return with_config(config, "kernel_session_config_set_telemetry_config", [&](KernelSessionConfig& c) -> Status {
    if (batch_size == 0) return Err(invalid("telemetry batch_size must be > 0"));
    if (flush_interval_ms == 0) return Err(invalid("telemetry flush_interval_ms must be > 0"));
    if (close_flush_timeout_ms == 0) return Err(invalid("telemetry close_flush_timeout_ms must be > 0"));
    c.telemetry.enabled = enabled;
    c.telemetry.batch_size = batch_size;
    c.telemetry.flush_interval = c_abi::duration_from_millis(flush_interval_ms);
    c.telemetry.max_retries = max_retries;
    c.telemetry.retry_delay = c_abi::duration_from_millis(retry_delay_ms);
    c.telemetry.close_flush_timeout = c_abi::duration_from_millis(close_flush_timeout_ms);
    return {};
  });
}

// Threshold and timeout must be non-zero only when enabling; a disabled breaker stores them as
// given, zeros included.
extern "C" KernelStatus kernel_session_config_set_telemetry_circuit_breaker_config(KernelSessionConfig* config,
                                                                                   bool enabled, uint32_t threshold,
                                                                                   uint64_t timeout_ms) {
  return with_config(config, "kernel_session_config_set_telemetry_circuit_breaker_config", [&](KernelSessionConfig& c) -> Status {
    if (enabled && threshold == 0)
      return Err(invalid("telemetry circuit breaker threshold must be > 0 when enabled"));
    if (enabled && timeout_ms == 0)
      return Err(invalid("telemetry circuit breaker timeout_ms must be > 0 when enabled"));
    c.telemetry.circuit_breaker_enabled = enabled;
    c.telemetry.circuit_breaker_threshold = threshold;
    c.telemetry.circuit_breaker_timeout = c_abi::duration_from_millis(timeout_ms);
    return {};
  });
}
