/*
 * Implements the Python Session class over a kernel session and its run time. The constructor
 * parses its parameters against one table, converts them into SessionArguments, and turns those
 * into session records. It then builds a run time and opens the session on it with the interpreter
 * lock released. Each instance holds an optional SessionInner of session and run time. close()
 * empties it, after which the session id and the factory methods raise the closed error.
 * statement, metadata and attach_async_statement hand out objects that share the session and the
 * run time. The class documentation is built from the same parameter table.
 */
#include "session.hpp"

#include <iterator>
#include <string>
#include <utility>

#include "errors.hpp"
#include "executed_async.hpp"
#include "logging.hpp"
#include "metadata.hpp"
#include "session_records.hpp"
#include "statement.hpp"
#include "statement/executed_async.hpp"
#include "util/text.hpp"

namespace python_binding::session {
namespace {

constexpr const char* kClassName = "Session";

// The constructor's parameters, in signature order.
enum Arg : std::size_t {
  // Each enumerator indexes both kParams and the parsed values array, so the two lists must stay
  // in the same order; the static_assert below checks only their lengths.
  kHost,
  kHttpPath,
  // Authentication.
  kAuthType,
  kAccessToken,
  kClientId,
  kClientSecret,
  kOauthScopes,
  kTokenUrl,
  kRedirectPorts,
  kOauthCallbackTimeoutSecs,
  kJwtKeyFile,
  kJwtKid,
  kJwtPassphrase,
  kJwtAlgorithm,
  kIdentityFederationClientId,
  kAzureClientId,
  kAzureClientSecret,
  kAzureTenantId,
  kAzureWorkspaceResourceId,
  kTokenCacheEnabled,
  kTokenCachePassphrase,
  // TLS.
  kTlsCaCert,
  kTlsSkipVerify,
  kTlsSkipHostnameVerify,
  kTlsClientCert,
  kTlsClientKey,
  // HTTP.
  kRequestTimeoutSecs,
  kMaxConnections,
  kRetryMinWaitSecs,
  kRetryMaxWaitSecs,
  kRetryMaxAttempts,
  kRetryOverallTimeoutSecs,
  kHttpHeaders,
  // Session.
  kCatalog,
  kSchema,
  kSessionConf,
  // Client description.
  kDriverName,
  kDriverVersion,
  kRuntimeName,
  kRuntimeVersion,
  kRuntimeVendor,
  kOsName,
  kOsVersion,
  kOsArch,
  kClientAppName,
  kLocaleName,
  kCharSetEncoding,
  kProcessName,
  // Result.
  kComplexTypesAsJson,
  kIntervalsAsString,
  // Telemetry.
  kTelemetryEnabled,
  kTelemetryBatchSize,
  kTelemetryFlushIntervalMs,
  kTelemetryMaxRetries,
  kTelemetryRetryDelayMs,
  kTelemetryCloseFlushTimeoutMs,
  kTelemetryCircuitBreakerEnabled,
  kTelemetryCircuitBreakerThreshold,
  kTelemetryCircuitBreakerTimeoutMs,
  // Comes last, so it counts the parameters and sizes the values array in session_new.
  kArgCount
};

// Makes the table entry for each parameter after host and http_path; class_doc prints those after
// the `*` of the text signature.
constexpr py::Param keyword(const char* name) { return {name, false, true}; }

// These names serve the argument parser, the converters' refusals and the text signature alike.
constexpr py::Param kParams[] = {
    {"host"},
    {"http_path"},
    keyword("auth_type"),
    keyword("access_token"),
    keyword("client_id"),
    keyword("client_secret"),
    keyword("oauth_scopes"),
    keyword("token_url"),
    keyword("redirect_ports"),
    keyword("oauth_callback_timeout_secs"),
    keyword("jwt_key_file"),
    keyword("jwt_kid"),
    keyword("jwt_passphrase"),
    keyword("jwt_algorithm"),
    keyword("identity_federation_client_id"),
    keyword("azure_client_id"),
    keyword("azure_client_secret"),
    keyword("azure_tenant_id"),
    keyword("azure_workspace_resource_id"),
    keyword("token_cache_enabled"),
    keyword("token_cache_passphrase"),
    keyword("tls_ca_cert"),
    keyword("tls_skip_verify"),
    keyword("tls_skip_hostname_verify"),
    keyword("tls_client_cert"),
    keyword("tls_client_key"),
    keyword("request_timeout_secs"),
    keyword("max_connections"),
    keyword("retry_min_wait_secs"),
    keyword("retry_max_wait_secs"),
    keyword("retry_max_attempts"),
    keyword("retry_overall_timeout_secs"),
    keyword("http_headers"),
    keyword("catalog"),
    keyword("schema"),
    keyword("session_conf"),
    keyword("driver_name"),
    keyword("driver_version"),
    keyword("runtime_name"),
    keyword("runtime_version"),
    keyword("runtime_vendor"),
    keyword("os_name"),
    keyword("os_version"),
    keyword("os_arch"),
    keyword("client_app_name"),
    keyword("locale_name"),
    keyword("char_set_encoding"),
    keyword("process_name"),
    keyword("complex_types_as_json"),
    keyword("intervals_as_string"),
    keyword("telemetry_enabled"),
    keyword("telemetry_batch_size"),
    keyword("telemetry_flush_interval_ms"),
    keyword("telemetry_max_retries"),
    keyword("telemetry_retry_delay_ms"),
    keyword("telemetry_close_flush_timeout_ms"),
    keyword("telemetry_circuit_breaker_enabled"),
    keyword("telemetry_circuit_breaker_threshold"),
    keyword("telemetry_circuit_breaker_timeout_ms"),
};
// A missing or extra entry fails the build; a swapped pair of entries does not.
static_assert(std::size(kParams) == kArgCount);

// The switches whose default is False rather than None.
constexpr Arg kFlags[] = {kTlsSkipVerify, kTlsSkipHostnameVerify, kComplexTypesAsJson, kIntervalsAsString,
                          kTelemetryEnabled};

// Scans the five kFlags entries; class_doc uses it to choose the default it prints.
bool is_flag(std::size_t index) {
  for (Arg flag : kFlags)
    if (flag == index) return true;
  return false;
}

// A switch: False when not given; None and ints are refused.
bool flag(PyObject* value, const char* name) { return value != nullptr && py::to_bool(value, name); }

// Reads every parameter except host and http_path, which session_new converts itself, each from
// its Arg slot. A refusal raises and names the parameter before any run time or connection exists.
SessionArguments convert_arguments(PyObject* const* v) {
  // The value of `arg` converted by `convert`, which names the parameter in its refusals.
  auto get = [&](Arg arg, auto convert) { return convert(v[arg], kParams[arg].name); };
  // Each helper fixes the converter, and with it the Python values the parameter accepts. switch_
  // is used for the False-default flags, and its trailing underscore is there because switch is a
  // keyword.
  auto text = [&](Arg arg) { return get(arg, py::opt_string); };
  auto u64 = [&](Arg arg) { return get(arg, py::opt_u64); };
  auto u32 = [&](Arg arg) { return get(arg, py::opt_u32); };
  auto switch_ = [&](Arg arg) { return get(arg, flag); };
  auto bytes = [&](Arg arg) { return get(arg, py::opt_bytes); };

  SessionArguments args;
  args.auth_type = text(kAuthType);
  auto& auth = args.auth;
  auth.access_token = text(kAccessToken);
  auth.client_id = text(kClientId);
  auth.client_secret = text(kClientSecret);
  auth.oauth_scopes = get(kOauthScopes, py::opt_string_list);
  auth.token_url = text(kTokenUrl);
  auth.redirect_ports = get(kRedirectPorts, py::opt_u16_list);
  auth.oauth_callback_timeout_secs = u64(kOauthCallbackTimeoutSecs);
  auth.jwt_key_file = text(kJwtKeyFile);
  auth.jwt_kid = text(kJwtKid);
  auth.jwt_passphrase = text(kJwtPassphrase);
  auth.jwt_algorithm = text(kJwtAlgorithm);
  auth.identity_federation_client_id = text(kIdentityFederationClientId);
  auth.azure_client_id = text(kAzureClientId);
  auth.azure_client_secret = text(kAzureClientSecret);
  auth.azure_tenant_id = text(kAzureTenantId);
  auth.azure_workspace_resource_id = text(kAzureWorkspaceResourceId);
  // Read with py::opt_bool rather than flag, so it is not a kFlags switch and the signature shows
  // it defaulting to None; telemetry_circuit_breaker_enabled below is read the same way.
  auth.token_cache_enabled = get(kTokenCacheEnabled, py::opt_bool);
  auth.token_cache_passphrase = text(kTokenCachePassphrase);

  // The TLS certificate and key material is taken as bytes, not text.
  args.tls_ca_cert = bytes(kTlsCaCert);
  args.tls_skip_verify = switch_(kTlsSkipVerify);
  args.tls_skip_hostname_verify = switch_(kTlsSkipHostnameVerify);
  args.tls_client_cert = bytes(kTlsClientCert);
  args.tls_client_key = bytes(kTlsClientKey);

  // The only float parameter; every other duration is read as a whole number.
  args.request_timeout_secs = get(kRequestTimeoutSecs, py::opt_double);
  args.max_connections = u64(kMaxConnections);
  args.retry_min_wait_secs = u64(kRetryMinWaitSecs);
  args.retry_max_wait_secs = u64(kRetryMaxWaitSecs);
  // Attempt counts are read as u32, while the waits and limits around them are read as u64.
  args.retry_max_attempts = u32(kRetryMaxAttempts);
  args.retry_overall_timeout_secs = u64(kRetryOverallTimeoutSecs);
  // Headers are read as string pairs; session_conf below is read as a string dictionary.
  args.http_headers = get(kHttpHeaders, py::opt_str_pairs);

  args.catalog = text(kCatalog);
  args.schema = text(kSchema);
  args.session_conf = get(kSessionConf, py::opt_str_dict);

  auto& client = args.client;
  client.driver_name = text(kDriverName);
  client.driver_version = text(kDriverVersion);
  client.runtime_name = text(kRuntimeName);
  client.runtime_version = text(kRuntimeVersion);
  client.runtime_vendor = text(kRuntimeVendor);
  client.os_name = text(kOsName);
  client.os_version = text(kOsVersion);
  client.os_arch = text(kOsArch);
  client.client_app_name = text(kClientAppName);
  client.locale_name = text(kLocaleName);
  client.char_set_encoding = text(kCharSetEncoding);
  client.process_name = text(kProcessName);

  args.complex_types_as_json = switch_(kComplexTypesAsJson);
  args.intervals_as_string = switch_(kIntervalsAsString);

  args.telemetry_enabled = switch_(kTelemetryEnabled);
  args.telemetry_batch_size = u64(kTelemetryBatchSize);
  args.telemetry_flush_interval_ms = u64(kTelemetryFlushIntervalMs);
  args.telemetry_max_retries = u32(kTelemetryMaxRetries);
  args.telemetry_retry_delay_ms = u64(kTelemetryRetryDelayMs);
  args.telemetry_close_flush_timeout_ms = u64(kTelemetryCloseFlushTimeoutMs);
  args.telemetry_circuit_breaker_enabled = get(kTelemetryCircuitBreakerEnabled, py::opt_bool);
  args.telemetry_circuit_breaker_threshold = u32(kTelemetryCircuitBreakerThreshold);
  args.telemetry_circuit_breaker_timeout_ms = u64(kTelemetryCircuitBreakerTimeoutMs);
  return args;
}

// Runs on the run time inside block_on. Authentication is always passed. Each other record goes to
// the builder only when build_session_records made it, and builder.open() gives either the session
// or the error that the caller raises.
Result<::session::Session> open_session(std::string_view host, std::string_view http_path, SessionRecords records) {
  ::session::SessionBuilder builder = ::session::Session::builder();
  builder.http_path(host, http_path).auth(std::move(records.auth));
  if (records.tls) builder.tls(std::move(*records.tls));
  if (records.http) builder.http(std::move(*records.http));
  if (records.telemetry) builder.telemetry(std::move(*records.telemetry));
  if (records.driver_system_configuration)
    builder.driver_system_configuration(std::move(*records.driver_system_configuration));
  if (records.defaults) builder.defaults(std::move(*records.defaults));
  if (records.session_conf) builder.session_conf(std::move(*records.session_conf));
  if (records.result) builder.result(std::move(*records.result));
  return builder.open();
}

// The steps go from cheapest to dearest: argument parsing and record building can fail before a
// run time exists, and the run time is built before the session is opened on it.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    PyObject* values[kArgCount];
    py::parse_args("Session", args, kwargs, kParams, values);
    auto host = py::to_string(values[kHost], "host");
    auto http_path = py::to_string(values[kHttpPath], "http_path");
    auto records = build_session_records(convert_arguments(values));
    // The records' error text becomes a ValueError, which keeps a wrong combination of arguments
    // apart from a kernel failure.
    if (!records) py::raise(PyExc_ValueError, records.error());

    auto built = runtime::build();
    if (!built) errors::raise(std::move(built).error());
    runtime::RuntimeRef rt = std::move(*built);

    logging::hostbind_debug("Session.__new__: opening kernel session (GIL released)");
    // The records are moved into the open call, which runs with the interpreter lock released;
    // once the interpreter's exit has begun, block_on gives the exit's error instead of running
    // it.
    auto opened = runtime::block_on(rt, [&] { return open_session(host, http_path, std::move(*records)); });
    if (!opened) {
      // With no Session to own it, the run time is handed to py::drop before the error is raised.
      py::drop(rt);
      errors::raise(std::move(opened).error());
    }
    // Built with the type passed in, so a Python subclass of Session gets an instance of its own
    // type.
    return py::new_instance(reinterpret_cast<PyObject*>(type),
                            Session{SessionInner(std::move(*opened), std::move(rt))});
  });
}

PyObject* get_session_id(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedUse<Session> use(self);
    if (!use->inner) errors::raise_closed(kClassName);
    return py::str(use->inner->session->session_id);
  });
}

PyObject* new_statement(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    // Any argument is refused.
    py::parse_no_args("statement", args, kwargs);
    py::SharedUse<Session> use(self);
    if (!use->inner) errors::raise_closed(kClassName);
    // Refuses a run time this process does not own, such as one inherited through fork, before a
    // Statement is built over it.
    errors::unwrap(use->inner->runtime->handle().check_owned("this Session"));
    // The Statement receives the session and a run time reference, and that reference keeps the
    // run time alive for as long as the Statement holds it.
    return statement::new_statement(use->inner->session, use->inner->runtime);
  });
}

PyObject* new_metadata(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("metadata", args, kwargs);
    py::SharedUse<Session> use(self);
    if (!use->inner) errors::raise_closed(kClassName);
    errors::unwrap(use->inner->runtime->handle().check_owned("this Session"));
    // new_metadata sends nothing, so this call does no network work and returns a new handle each
    // time.
    return metadata::new_metadata(use->inner->session, use->inner->runtime);
  });
}

PyObject* attach_async_statement(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    // The one parameter, converted to a string before the session is looked at.
    static constexpr py::Param params[] = {{"statement_id"}};
    PyObject* values[1];
    py::parse_args("attach_async_statement", args, kwargs, params, values);
    auto statement_id = py::to_string(values[0], "statement_id");
    // Held through the wait, so a close from another thread is refused meanwhile.
    py::SharedUse<Session> use(self);
    if (!use->inner) errors::raise_closed(kClassName);
    // A reference of its own: the new handle takes it over on success, and py::drop releases it on
    // failure.
    runtime::RuntimeRef rt = use->inner->runtime;
    logging::hostbind_debug("Session.attach_async_statement: re-attaching by id (GIL released)");
    auto attached = runtime::block_on(rt, [&] {
      return ::statement::executed_async::attach_async_statement(use->inner->session, std::move(statement_id));
    });
    if (!attached) {
      py::drop(rt);
      errors::raise(std::move(attached).error());
    }
    return executed_async::new_executed_async(std::move(*attached), std::move(rt));
  });
}

PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("close", args, kwargs);
    if (py::inherited<Session>(self)) return py::none();  // the parent's: left as it is
    py::ExclusiveUse<Session> use(self);
    // Closed from here on, whatever the outcome.
    std::optional<SessionInner> inner = std::exchange(use->inner, std::nullopt);
    // A second close() finds nothing and returns None.
    if (!inner) return py::none();
    logging::hostbind_debug("Session.close: closing kernel session (GIL released)");
    // The close consumes the session and runs with the interpreter lock released, like the open.
    auto closed = runtime::block_on(inner->runtime, [&] { return std::move(inner->session).close(); });
    // The run time is released before the outcome is examined, so a failed close still gives it up
    // before its error is raised.
    py::drop(inner->runtime);
    errors::unwrap(std::move(closed));
    return py::none();
  });
}

PyObject* repr(PyObject* self) {
  return py::guard([&] {
    py::SharedUse<Session> use(self);
    if (!use->inner) return py::str("Session(closed=True)");
    // The id goes through util::text::debug_quote before it is placed in the text.
    return py::str("Session(session_id=" + util::text::debug_quote(use->inner->session->session_id) +
                   ", closed=False)");
  });
}

// The class documentation: the text signature, built from the parameter
// table so that the two cannot disagree, then the prose.
const std::string& class_doc() {
  // Built on the first call and kept. Parameters from auth_type on come after the `*`, each with
  // its default: the text starts "Session(host, http_path, *, auth_type=None, access_token=None"
  // and shows tls_skip_verify=False, because that is a kFlags entry.
  static const std::string doc = [] {
    std::string text = "Session(host, http_path, *";
    for (std::size_t i = kAuthType; i < kArgCount; ++i)
      text += std::string(", ") + kParams[i].name + (is_flag(i) ? "=False" : "=None");
    // The "--" line ends the text signature that Python's introspection reads; the prose follows
    // the blank line.
    text +=
        ")\n--\n\n"
        "Python-facing session handle.\n\n"
        "The same Session may be used from several Python threads at once; connections\n"
        "shared across a worker pool use it that way.\n\n"
        "Durations (the *_secs and *_ms arguments) may be any whole number below 2**64\n"
        "(request_timeout_secs: any float below 2**64). One beyond the kernel's clock\n"
        "(some 292 years) never runs out: a telemetry flush with that interval never comes,\n"
        "and a wait that long ends only with its work or a cancel (an interrupt such as\n"
        "Ctrl-C). A retry wait longer than the retry budget ends the call after its first\n"
        "attempt.";
    return text;
  }();
  return doc;
}

// With no setter, session_id is read-only from Python.
PyGetSetDef getters[] = {{"session_id", get_session_id, nullptr, "Server-issued session id.", nullptr},
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Each function takes self, args and kwargs, so it is cast through void* into the PyCFunction
// field; the METH_VARARGS | METH_KEYWORDS flags tell Python to call it with all three.
PyMethodDef methods[] = {
    {"statement", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(new_statement)),
     METH_VARARGS | METH_KEYWORDS, "statement($self)\n--\n\nBuild a new `Statement` bound to this session."},
    {"metadata", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(new_metadata)), METH_VARARGS | METH_KEYWORDS,
     "metadata($self)\n--\n\n"
     "Metadata operations bound to this session (flat per-method,\n"
     "ODBC-shaped). Returns a fresh `Metadata` handle on every call;\n"
     "the handle is cheap to construct and throw away."},
    {"attach_async_statement", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(attach_async_statement)),
     METH_VARARGS | METH_KEYWORDS,
     "attach_async_statement($self, statement_id)\n--\n\n"
     "Re-attach to an already-submitted server statement by its id.\n\n"
     "Returns an `ExecutedAsyncStatement` that can be polled (`status()`), awaited\n"
     "(`await_result()`), cancelled or closed without being the handle that submitted\n"
     "the statement: the server keys statement state by the id alone, so a caller\n"
     "holding only the id recovers a working handle bound to this session.\n\n"
     "Issues one `GetStatementStatus` request to seed the handle. Raises `KernelError`\n"
     "with code `NotFound` if the server does not recognise the id (never submitted,\n"
     "or its result has expired). A closed statement is not an error: the server keeps\n"
     "reporting `CLOSED` (and the terminal `SUCCEEDED` or `FAILED`) for a while, so the\n"
     "returned handle's `status()` shows the real server state."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(close)), METH_VARARGS | METH_KEYWORDS,
     "close($self)\n--\n\nExplicitly close the session. Idempotent. Subsequent calls on\n"
     "this `Session` raise `KernelError`."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot slots[] = {{Py_tp_doc, nullptr},  // class_doc(), set before the class is built
                       {Py_tp_new, reinterpret_cast<void*>(session_new)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Session>)},
                       {Py_tp_methods, methods},
                       {Py_tp_getset, getters},
                       {Py_tp_repr, reinterpret_cast<void*>(repr)},
                       {0, nullptr}};
// Unlike ResultStream, this spec allows instantiation, so Python constructs a Session through
// session_new.
PyType_Spec spec = {"Session", sizeof(py::Instance<Session>), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyObject* session_type() {
  static py::LazyClass cls = [] {
    // The static initialiser fills the doc slot once, before the class is built; the pointer stays
    // valid because the string in class_doc is static too.
    slots[0].pfunc = const_cast<char*>(class_doc().c_str());
    return py::LazyClass(spec);
  }();
  return cls.get();
}

}  // namespace python_binding::session
