/*
 * Declares the records that telemetry sends, as plain aggregates whose members are mostly
 * optionals and which compare member by member. A TelemetryFrontendLog nests a FrontendLogContext
 * and a FrontendLogEntry, whose SqlDriverLog carries the session's system configuration,
 * connection parameters and auth type next to one operation's execution, volume or error details.
 * The enumerations carry fixed numeric codes with zero as the unspecified value, and name()
 * supplies the text that the JSON holds in place of the code. TelemetryRequest::from_logs gathers
 * a batch of these logs for export, and to_json renders either a single log or a whole request.
 */
#pragma once
// The records telemetry sends to the service and their JSON form. Optional
// members that are absent are left out of the JSON; enumerations are written
// by name. The client description (DriverSystemConfiguration) is a session
// setting and is declared beside the telemetry settings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/telemetry_config.hpp"

namespace util::json { class Writer; }

namespace telemetry::models {

// Each enumeration fixes its codes explicitly, so a code keeps its meaning if members are
// reordered; zero is always the unspecified member.
enum class DriverMode : std::int32_t { TYPE_UNSPECIFIED = 0, THRIFT = 1, SEA = 2 };
enum class DriverAuthMech : std::int32_t { TYPE_UNSPECIFIED = 0, OTHER = 1, PAT = 2, OAUTH = 3 };
enum class DriverAuthFlow : std::int32_t {
  TYPE_UNSPECIFIED = 0,
  TOKEN_PASSTHROUGH = 1,
  CLIENT_CREDENTIALS = 2,
  BROWSER_BASED_AUTHENTICATION = 3,
};
// Its unspecified member is AUTH_UNSPECIFIED, which is the name reported for an out-of-range code.
enum class ProxyAuthType : std::int32_t { AUTH_UNSPECIFIED = 0, NONE = 1, BASIC = 2, SPNEGO = 3 };
enum class VolumeOperationType : std::int32_t { TYPE_UNSPECIFIED = 0, PUT = 1, GET = 2, DELETE = 3, LIST = 4, QUERY = 5 };
enum class StatementType : std::int32_t { TYPE_UNSPECIFIED = 0, QUERY = 1, SQL = 2, UPDATE = 3, METADATA = 4, VOLUME = 5 };
// Its unspecified member is FORMAT_UNSPECIFIED rather than TYPE_UNSPECIFIED.
enum class ExecutionResultFormat : std::int32_t {
  FORMAT_UNSPECIFIED = 0,
  INLINE_ARROW = 1,
  INLINE_JSON = 2,
  EXTERNAL_LINKS = 3,
  COLUMNAR_INLINE = 4,
};
// Codes 1 to 17 cover session lifetime, statement execution and cancellation, and the catalog
// listing calls.
enum class OperationType : std::int32_t {
  TYPE_UNSPECIFIED = 0,
  CREATE_SESSION = 1,
  DELETE_SESSION = 2,
  EXECUTE_STATEMENT = 3,
  EXECUTE_STATEMENT_ASYNC = 4,
  CLOSE_STATEMENT = 5,
  CANCEL_STATEMENT = 6,
  LIST_TYPE_INFO = 7,
  LIST_CATALOGS = 8,
  LIST_SCHEMAS = 9,
  LIST_TABLES = 10,
  LIST_TABLE_TYPES = 11,
  LIST_COLUMNS = 12,
  LIST_FUNCTIONS = 13,
  LIST_PRIMARY_KEYS = 14,
  LIST_IMPORTED_KEYS = 15,
  LIST_EXPORTED_KEYS = 16,
  LIST_CROSS_REFERENCES = 17,
};

// The name written to JSON; "TYPE_UNSPECIFIED" (or "FORMAT_UNSPECIFIED",
// "AUTH_UNSPECIFIED") for a code outside the enumeration.
std::string_view name(DriverMode value);
std::string_view name(DriverAuthMech value);
std::string_view name(DriverAuthFlow value);
std::string_view name(ProxyAuthType value);
std::string_view name(VolumeOperationType value);
std::string_view name(StatementType value);
std::string_view name(ExecutionResultFormat value);
std::string_view name(OperationType value);

// Shared by host_info, proxy_host_info and mk_proxy_host_info; the runtime fills only host_url,
// with the host stripped of user information.
struct HostDetails {
  std::optional<std::string> host_url{};
  std::optional<std::int32_t> port{};
  std::optional<ProxyAuthType> proxy_auth_type{};

  // Defaulted equality also compares whether each optional holds a value, so an empty optional and
  // one holding an empty string differ.
  bool operator==(const HostDetails&) const = default;
};

// The runtime sets only http_path, mode, host_info, auth_mech, auth_flow, enable_arrow,
// enable_direct_results and auto_commit; every other member stays empty and is left out of the
// JSON.
struct DriverConnectionParameters {
  std::optional<std::string> http_path{};
  std::optional<DriverMode> mode{};
  std::optional<HostDetails> host_info{};
  std::optional<bool> use_proxy{};
  std::optional<DriverAuthMech> auth_mech{};
  std::optional<DriverAuthFlow> auth_flow{};
  std::optional<std::string> auth_scope{};
  std::optional<bool> use_system_proxy{};
  std::vector<std::string> non_proxy_hosts{};  // left out when empty
  std::optional<bool> use_mk_proxy{};
  std::optional<HostDetails> proxy_host_info{};
  std::optional<HostDetails> mk_proxy_host_info{};
  std::optional<bool> discovery_mode_enabled{};
  std::optional<std::string> discovery_url{};
  std::optional<bool> use_empty_metadata{};
  std::optional<bool> support_many_parameters{};
  std::optional<std::string> ssl_trust_store_type{};
  std::optional<bool> check_certificate_revocation{};
  std::optional<bool> accept_undetermined_certificate_revocation{};
  std::optional<std::string> google_service_account{};
  std::optional<std::string> google_credential_file_path{};
  std::optional<std::int64_t> http_connection_pool_size{};
  std::optional<bool> enable_sea_hybrid_results{};
  std::optional<bool> enable_complex_datatype_support{};
  std::optional<bool> allow_self_signed_support{};
  std::optional<bool> use_system_trust_store{};
  std::optional<std::int64_t> rows_fetched_per_block{};
  std::optional<std::string> azure_workspace_resource_id{};
  std::optional<std::string> azure_tenant_id{};
  std::optional<std::int32_t> string_column_length{};
  std::optional<bool> enable_token_cache{};
  std::optional<std::string> token_endpoint{};
  std::optional<std::string> auth_endpoint{};
  std::optional<bool> enable_arrow{};
  std::optional<bool> enable_direct_results{};
  std::optional<bool> enable_jwt_assertion{};
  std::optional<std::string> jwt_key_file{};
  std::optional<std::string> jwt_algorithm{};
  std::optional<std::int64_t> socket_timeout{};
  std::optional<std::string> allowed_volume_ingestion_paths{};
  std::optional<std::int64_t> async_poll_interval_millis{};
  std::optional<std::string> query_tags{};
  std::optional<bool> enable_metric_view_metadata{};
  std::optional<bool> auto_commit{};
  std::optional<bool> fetch_auto_commit_from_server{};
  std::optional<bool> enable_geospatial_support{};

  bool operator==(const DriverConnectionParameters&) const = default;
};

struct VolumeOperationEvent {
  std::optional<VolumeOperationType> volume_operation_type{};
  std::optional<std::string> volume_path{};
  std::optional<std::string> local_file{};

  bool operator==(const VolumeOperationEvent&) const = default;
};

// The runtime truncates each duration from nanoseconds to whole milliseconds and caps
// total_chunks_iterated at INT32_MAX before storing it here.
struct ChunkDetails {
  std::optional<std::int64_t> initial_chunk_latency_millis{};
  std::optional<std::int64_t> slowest_chunk_latency_millis{};
  std::optional<std::int32_t> total_chunks_present{};
  std::optional<std::int32_t> total_chunks_iterated{};
  std::optional<std::int64_t> sum_chunks_download_time_millis{};

  bool operator==(const ChunkDetails&) const = default;
};

struct ResultLatency {
  std::optional<std::int64_t> result_set_ready_latency_millis{};
  std::optional<std::int64_t> result_set_consumption_latency_millis{};

  bool operator==(const ResultLatency&) const = default;
};

// A plain connection event sets only operation_type and is_internal_call; a statement event fills
// in all four members.
struct OperationDetail {
  std::optional<std::int32_t> n_operation_status_calls{};
  std::optional<std::int64_t> operation_status_latency_millis{};
  std::optional<OperationType> operation_type{};
  std::optional<bool> is_internal_call{};

  bool operator==(const OperationDetail&) const = default;
};

// Per operation; chunk_details and result_latency stay empty unless the statement measured them.
struct SqlExecutionEvent {
  std::optional<StatementType> statement_type{};
  std::optional<bool> is_compressed{};
  std::optional<ExecutionResultFormat> execution_result{};
  std::optional<std::int64_t> chunk_id{};
  std::optional<std::int64_t> retry_count{};
  std::optional<ChunkDetails> chunk_details{};
  std::optional<ResultLatency> result_latency{};
  std::optional<OperationDetail> operation_detail{};
  std::optional<bool> java_uses_patched_arrow{};

  bool operator==(const SqlExecutionEvent&) const = default;
};

struct DriverErrorInfo {
  std::optional<std::string> error_name{};
  std::optional<std::string> stack_trace{};

  bool operator==(const DriverErrorInfo&) const = default;
};

// Each event repeats the session's context in full, so any single log can be read on its own.
struct SqlDriverLog {
  std::optional<std::string> session_id{};
  std::optional<std::string> sql_statement_id{};
  std::optional<DriverSystemConfiguration> system_configuration{};
  std::optional<DriverConnectionParameters> driver_connection_params{};
  std::optional<std::string> auth_type{};
  std::optional<VolumeOperationEvent> vol_operation{};
  std::optional<SqlExecutionEvent> sql_operation{};
  std::optional<DriverErrorInfo> error_info{};
  std::optional<std::int64_t> operation_latency_ms{};

  bool operator==(const SqlDriverLog&) const = default;
};

struct TelemetryClientContext {
  std::optional<std::string> user_agent{};

  bool operator==(const TelemetryClientContext&) const = default;
};

// timestamp_millis is not optional and is always written; the runtime stamps it when the event is
// queued, not when it is uploaded.
struct FrontendLogContext {
  std::optional<TelemetryClientContext> client_context{};
  std::int64_t timestamp_millis = 0;

  bool operator==(const FrontendLogContext&) const = default;
};

struct FrontendLogEntry {
  std::optional<SqlDriverLog> sql_driver_log{};

  bool operator==(const FrontendLogEntry&) const = default;
};

// One reported operation.
struct TelemetryFrontendLog {
  // Stays 0 when the organisation id is absent or does not parse.
  std::int64_t workspace_id = 0;
  // The runtime forms this as the session id, a dash and a per-connection counter that starts at
  // 1.
  std::string frontend_log_event_id{};
  std::optional<FrontendLogContext> context{};
  std::optional<FrontendLogEntry> entry{};

  bool operator==(const TelemetryFrontendLog&) const = default;
};

// The body of one export: every event of the batch as its own JSON text.
struct TelemetryRequest {
  std::int64_t upload_time = 0;
  // Holds one JSON text per log rather than nested objects, so the request body carries each event
  // as a string.
  std::vector<std::string> proto_logs{};

  // Writing cannot fail, so a request is always made.
  static TelemetryRequest from_logs(const std::vector<TelemetryFrontendLog>& logs);

  bool operator==(const TelemetryRequest&) const = default;
};

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::int64_t unix_millis_now();
// Whole milliseconds, rounded toward zero.
std::int64_t whole_millis(std::chrono::nanoseconds duration);

// Compact JSON, keys in the order of the records above.
std::string to_json(const TelemetryFrontendLog& log);
// The request form wraps the already-rendered proto_logs texts, so each event's JSON appears
// inside it as a string value.
std::string to_json(const TelemetryRequest& request);

}  // namespace telemetry::models
