/*
 * Turns telemetry records into JSON text for export. Each record type has its own write overload
 * in the unnamed namespace. It opens an object, writes its fields in a fixed order (most through
 * member_if), and nests child records through record_member and host_member. Enum fields go out as
 * names taken from the tables at the end of the file. to_json wraps one frontend log. from_logs
 * turns each log of a batch into its own JSON text and stamps the request once with the current
 * wall-clock time.
 */
#include "telemetry/models.hpp"

#include <array>

#include "util/json/writer.hpp"

namespace telemetry::models {

namespace {

// Maps an enum's integer code to a table entry by index. The first entry doubles as the fallback,
// so every table puts its unspecified name at index 0.
template <std::size_t N>
std::string_view name_of(std::int32_t code, const std::array<std::string_view, N>& names) {
  // In a 6-name table, code 5 gives names[5], while 6 or any negative code gives names[0] instead
  // of reading past the table.
  return code >= 0 && static_cast<std::size_t>(code) < N ? names[static_cast<std::size_t>(code)] : names[0];
}

using util::json::Writer;

// These are declared ahead of record_member because its unqualified write call must see the
// overloads for record types whose bodies come after it.
void write(Writer& w, const SqlExecutionEvent& e);
void write(Writer& w, const DriverErrorInfo& e);
void write(Writer& w, const SqlDriverLog& l);
void write(Writer& w, const TelemetryClientContext& c);
void write(Writer& w, const FrontendLogContext& c);
void write(Writer& w, const FrontendLogEntry& e);

// Adds the member only when the optional holds a value. The enum is written as its name text, so
// an out-of-range value goes out under its table's unspecified name.
template <typename Enum>
void enum_member(Writer& w, std::string_view key, const std::optional<Enum>& value) {
  if (value) w.member(key, name(*value));
}

void write(Writer& w, const HostDetails& h) {
  w.begin_object();
  w.member_if("host_url", h.host_url).member_if("port", h.port);
  enum_member(w, "proxy_auth_type", h.proxy_auth_type);
  w.end_object();
}

// Works like record_member but is tied to HostDetails, for the three host fields of the connection
// parameters.
void host_member(Writer& w, std::string_view key, const std::optional<HostDetails>& h) {
  if (!h) return;
  w.key(key);
  write(w, *h);
}

void write(Writer& w, const DriverSystemConfiguration& c) {
  w.begin_object()
      .member_if("driver_version", c.driver_version)
      .member_if("runtime_name", c.runtime_name)
      .member_if("runtime_version", c.runtime_version)
      .member_if("runtime_vendor", c.runtime_vendor)
      .member_if("os_name", c.os_name)
      .member_if("os_version", c.os_version)
      .member_if("os_arch", c.os_arch)
      .member_if("driver_name", c.driver_name)
      .member_if("client_app_name", c.client_app_name)
      .member_if("locale_name", c.locale_name)
      .member_if("char_set_encoding", c.char_set_encoding)
      .member_if("process_name", c.process_name)
      .end_object();
}

// Keys appear in exactly this order. Because enum_member and host_member return nothing, the
// member chain stops and resumes around each enum and host field.
void write(Writer& w, const DriverConnectionParameters& p) {
  w.begin_object().member_if("http_path", p.http_path);
  enum_member(w, "mode", p.mode);
  host_member(w, "host_info", p.host_info);
  w.member_if("use_proxy", p.use_proxy);
  enum_member(w, "auth_mech", p.auth_mech);
  enum_member(w, "auth_flow", p.auth_flow);
  w.member_if("auth_scope", p.auth_scope).member_if("use_system_proxy", p.use_system_proxy);
  // An empty list writes no key at all, so the output never carries an empty non_proxy_hosts
  // array.
  if (!p.non_proxy_hosts.empty()) {
    w.key("non_proxy_hosts").begin_array();
    for (const auto& host : p.non_proxy_hosts) w.value(host);
    w.end_array();
  }
  w.member_if("use_mk_proxy", p.use_mk_proxy);
  host_member(w, "proxy_host_info", p.proxy_host_info);
  host_member(w, "mk_proxy_host_info", p.mk_proxy_host_info);
  w.member_if("discovery_mode_enabled", p.discovery_mode_enabled)
      .member_if("discovery_url", p.discovery_url)
      .member_if("use_empty_metadata", p.use_empty_metadata)
      .member_if("support_many_parameters", p.support_many_parameters)
      .member_if("ssl_trust_store_type", p.ssl_trust_store_type)
      .member_if("check_certificate_revocation", p.check_certificate_revocation)
      .member_if("accept_undetermined_certificate_revocation", p.accept_undetermined_certificate_revocation)
      .member_if("google_service_account", p.google_service_account)
      .member_if("google_credential_file_path", p.google_credential_file_path)
      .member_if("http_connection_pool_size", p.http_connection_pool_size)
      .member_if("enable_sea_hybrid_results", p.enable_sea_hybrid_results)
      .member_if("enable_complex_datatype_support", p.enable_complex_datatype_support)
      .member_if("allow_self_signed_support", p.allow_self_signed_support)
      .member_if("use_system_trust_store", p.use_system_trust_store)
      .member_if("rows_fetched_per_block", p.rows_fetched_per_block)
      .member_if("azure_workspace_resource_id", p.azure_workspace_resource_id)
      .member_if("azure_tenant_id", p.azure_tenant_id)
      .member_if("string_column_length", p.string_column_length)
      .member_if("enable_token_cache", p.enable_token_cache)
      .member_if("token_endpoint", p.token_endpoint)
      .member_if("auth_endpoint", p.auth_endpoint)
      .member_if("enable_arrow", p.enable_arrow)
      .member_if("enable_direct_results", p.enable_direct_results)
      .member_if("enable_jwt_assertion", p.enable_jwt_assertion)
      .member_if("jwt_key_file", p.jwt_key_file)
      .member_if("jwt_algorithm", p.jwt_algorithm)
      .member_if("socket_timeout", p.socket_timeout)
      .member_if("allowed_volume_ingestion_paths", p.allowed_volume_ingestion_paths)
      .member_if("async_poll_interval_millis", p.async_poll_interval_millis)
      .member_if("query_tags", p.query_tags)
      .member_if("enable_metric_view_metadata", p.enable_metric_view_metadata)
      .member_if("auto_commit", p.auto_commit)
      .member_if("fetch_auto_commit_from_server", p.fetch_auto_commit_from_server)
      .member_if("enable_geospatial_support", p.enable_geospatial_support)
      .end_object();
}

void write(Writer& w, const VolumeOperationEvent& v) {
  w.begin_object();
  enum_member(w, "volume_operation_type", v.volume_operation_type);
  w.member_if("volume_path", v.volume_path).member_if("local_file", v.local_file).end_object();
}

void write(Writer& w, const ChunkDetails& c) {
  w.begin_object()
      .member_if("initial_chunk_latency_millis", c.initial_chunk_latency_millis)
      .member_if("slowest_chunk_latency_millis", c.slowest_chunk_latency_millis)
      .member_if("total_chunks_present", c.total_chunks_present)
      .member_if("total_chunks_iterated", c.total_chunks_iterated)
      .member_if("sum_chunks_download_time_millis", c.sum_chunks_download_time_millis)
      .end_object();
}

void write(Writer& w, const ResultLatency& r) {
  w.begin_object()
      .member_if("result_set_ready_latency_millis", r.result_set_ready_latency_millis)
      .member_if("result_set_consumption_latency_millis", r.result_set_consumption_latency_millis)
      .end_object();
}

// operation_type sits between the status figures and is_internal_call, which is why the chain is
// split around it.
void write(Writer& w, const OperationDetail& d) {
  w.begin_object()
      .member_if("n_operation_status_calls", d.n_operation_status_calls)
      .member_if("operation_status_latency_millis", d.operation_status_latency_millis);
  enum_member(w, "operation_type", d.operation_type);
  w.member_if("is_internal_call", d.is_internal_call).end_object();
}

// Writes `key` and the record when present.
template <typename Record>
void record_member(Writer& w, std::string_view key, const std::optional<Record>& record) {
  // A missing record writes neither key nor value. For example, an absent chunk_details leaves no
  // chunk_details key in the event object.
  if (!record) return;
  w.key(key);
  write(w, *record);
}

void write(Writer& w, const SqlExecutionEvent& e) {
  w.begin_object();
  enum_member(w, "statement_type", e.statement_type);
  w.member_if("is_compressed", e.is_compressed);
  enum_member(w, "execution_result", e.execution_result);
  w.member_if("chunk_id", e.chunk_id).member_if("retry_count", e.retry_count);
  record_member(w, "chunk_details", e.chunk_details);
  record_member(w, "result_latency", e.result_latency);
  record_member(w, "operation_detail", e.operation_detail);
  w.member_if("java_uses_patched_arrow", e.java_uses_patched_arrow).end_object();
}

void write(Writer& w, const DriverErrorInfo& e) {
  w.begin_object().member_if("error_name", e.error_name).member_if("stack_trace", e.stack_trace).end_object();
}

// Nests up to five child records, and each one that is absent is skipped as a whole.
void write(Writer& w, const SqlDriverLog& l) {
  w.begin_object().member_if("session_id", l.session_id).member_if("sql_statement_id", l.sql_statement_id);
  record_member(w, "system_configuration", l.system_configuration);
  record_member(w, "driver_connection_params", l.driver_connection_params);
  w.member_if("auth_type", l.auth_type);
  record_member(w, "vol_operation", l.vol_operation);
  record_member(w, "sql_operation", l.sql_operation);
  record_member(w, "error_info", l.error_info);
  w.member_if("operation_latency_ms", l.operation_latency_ms).end_object();
}

void write(Writer& w, const TelemetryClientContext& c) {
  w.begin_object().member_if("user_agent", c.user_agent).end_object();
}

void write(Writer& w, const FrontendLogContext& c) {
  w.begin_object();
  record_member(w, "client_context", c.client_context);
  // timestamp_millis goes through member rather than member_if, as the top-level ids and
  // uploadTime do.
  w.member("timestamp_millis", c.timestamp_millis).end_object();
}

// An entry whose sql_driver_log is absent comes out as an object with no members.
void write(Writer& w, const FrontendLogEntry& e) {
  w.begin_object();
  record_member(w, "sql_driver_log", e.sql_driver_log);
  w.end_object();
}

}  // namespace

// Each table lists names by the enum's integer code, starting from 0.
std::string_view name(DriverMode value) {
  static constexpr std::array<std::string_view, 3> names{"TYPE_UNSPECIFIED", "THRIFT", "SEA"};
  return name_of(static_cast<std::int32_t>(value), names);
}

std::string_view name(DriverAuthMech value) {
  static constexpr std::array<std::string_view, 4> names{"TYPE_UNSPECIFIED", "OTHER", "PAT", "OAUTH"};
  return name_of(static_cast<std::int32_t>(value), names);
}

std::string_view name(DriverAuthFlow value) {
  static constexpr std::array<std::string_view, 4> names{"TYPE_UNSPECIFIED", "TOKEN_PASSTHROUGH",
                                                         "CLIENT_CREDENTIALS", "BROWSER_BASED_AUTHENTICATION"};
  return name_of(static_cast<std::int32_t>(value), names);
}

std::string_view name(ProxyAuthType value) {
  static constexpr std::array<std::string_view, 4> names{"AUTH_UNSPECIFIED", "NONE", "BASIC", "SPNEGO"};
  return name_of(static_cast<std::int32_t>(value), names);
}

std::string_view name(VolumeOperationType value) {
  static constexpr std::array<std::string_view, 6> names{"TYPE_UNSPECIFIED", "PUT", "GET", "DELETE", "LIST", "QUERY"};
  return name_of(static_cast<std::int32_t>(value), names);
}

std::string_view name(StatementType value) {
  static constexpr std::array<std::string_view, 6> names{"TYPE_UNSPECIFIED", "QUERY", "SQL",
                                                         "UPDATE", "METADATA", "VOLUME"};
  return name_of(static_cast<std::int32_t>(value), names);
}

std::string_view name(ExecutionResultFormat value) {
  static constexpr std::array<std::string_view, 5> names{"FORMAT_UNSPECIFIED", "INLINE_ARROW", "INLINE_JSON",
                                                         "EXTERNAL_LINKS", "COLUMNAR_INLINE"};
  return name_of(static_cast<std::int32_t>(value), names);
}

std::string_view name(OperationType value) {
  // 18 names cover codes 0 to 17, and any other code writes TYPE_UNSPECIFIED.
  static constexpr std::array<std::string_view, 18> names{
      "TYPE_UNSPECIFIED", "CREATE_SESSION",   "DELETE_SESSION",    "EXECUTE_STATEMENT",  "EXECUTE_STATEMENT_ASYNC",
      "CLOSE_STATEMENT",  "CANCEL_STATEMENT", "LIST_TYPE_INFO",    "LIST_CATALOGS",      "LIST_SCHEMAS",
      "LIST_TABLES",      "LIST_TABLE_TYPES", "LIST_COLUMNS",      "LIST_FUNCTIONS",     "LIST_PRIMARY_KEYS",
      "LIST_IMPORTED_KEYS", "LIST_EXPORTED_KEYS", "LIST_CROSS_REFERENCES"};
  return name_of(static_cast<std::int32_t>(value), names);
}

// Gives wall-clock milliseconds since the Unix epoch. A clock set before the epoch yields 0
// instead of a negative time.
std::int64_t unix_millis_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

// duration_cast truncates toward zero: 1,999,999 ns gives 1 and -1,500,000 ns gives -1. Negative
// durations are not clamped here.
std::int64_t whole_millis(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string to_json(const TelemetryFrontendLog& log) {
  Writer w;
  // The two ids are written through member; context and entry are written only when present.
  w.begin_object().member("workspace_id", log.workspace_id).member("frontend_log_event_id", log.frontend_log_event_id);
  record_member(w, "context", log.context);
  record_member(w, "entry", log.entry);
  w.end_object();
  return w.take();
}

// Each proto log is already a JSON text from the overload above and goes in as one array value.
// uploadTime is the request's own stamp, separate from each log's timestamp_millis.
std::string to_json(const TelemetryRequest& request) {
  Writer w;
  w.begin_object().member("uploadTime", request.upload_time).key("protoLogs").begin_array();
  for (const auto& log : request.proto_logs) w.value(log);
  w.end_array().end_object();
  return w.take();
}

TelemetryRequest TelemetryRequest::from_logs(const std::vector<TelemetryFrontendLog>& logs) {
  // One upload time is taken when the batch is built and is shared by all its logs. An empty input
  // gives a request with no proto logs.
  TelemetryRequest request{.upload_time = unix_millis_now()};
  request.proto_logs.reserve(logs.size());
  for (const auto& log : logs) request.proto_logs.push_back(to_json(log));
  return request;
}

}  // namespace telemetry::models
