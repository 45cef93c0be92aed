/*
 * Checks the telemetry models' text forms. Enum names are tested, with codes outside an enum
 * falling back to its unspecified name. Optional members left absent are omitted from the JSON,
 * and the rest are written in declaration order. The request wrapper stores each event as an
 * escaped JSON string, and durations convert to whole milliseconds.
 */
#include "telemetry/models.hpp"

#include <gtest/gtest.h>

namespace telemetry::models {
namespace {

TEST(TelemetryModels, EnumerationNamesAndUnknownCodes) {
  EXPECT_EQ(name(DriverMode::SEA), "SEA");
  EXPECT_EQ(name(DriverAuthMech::OAUTH), "OAUTH");
  EXPECT_EQ(name(DriverAuthFlow::BROWSER_BASED_AUTHENTICATION), "BROWSER_BASED_AUTHENTICATION");
  EXPECT_EQ(name(ProxyAuthType::SPNEGO), "SPNEGO");
  EXPECT_EQ(name(VolumeOperationType::QUERY), "QUERY");
  EXPECT_EQ(name(StatementType::METADATA), "METADATA");
  EXPECT_EQ(name(ExecutionResultFormat::EXTERNAL_LINKS), "EXTERNAL_LINKS");
  EXPECT_EQ(name(OperationType::TYPE_UNSPECIFIED), "TYPE_UNSPECIFIED");
  EXPECT_EQ(name(OperationType::EXECUTE_STATEMENT_ASYNC), "EXECUTE_STATEMENT_ASYNC");
  EXPECT_EQ(name(OperationType::LIST_CROSS_REFERENCES), "LIST_CROSS_REFERENCES");
  // A code with no OperationType member falls back to TYPE_UNSPECIFIED, the same text the listed
  // member gives, so output cannot tell them apart.
  EXPECT_EQ(name(static_cast<OperationType>(18)), "TYPE_UNSPECIFIED");
  // Negative codes fall back as well, each enum to its own unspecified name.
  EXPECT_EQ(name(static_cast<ExecutionResultFormat>(-1)), "FORMAT_UNSPECIFIED");
  EXPECT_EQ(name(static_cast<ProxyAuthType>(9)), "AUTH_UNSPECIFIED");
}

TEST(TelemetryModels, ConnectionEventLeavesOutAbsentMembers) {
  // Only the members set here should appear; workspace_id keeps its sign and latency stays a plain
  // number.
  TelemetryFrontendLog log{
      .workspace_id = -42,
      .frontend_log_event_id = "s-1",
      .context = FrontendLogContext{.client_context = TelemetryClientContext{}, .timestamp_millis = 17},
      .entry = FrontendLogEntry{.sql_driver_log = SqlDriverLog{
                                    .session_id = "s",
                                    .driver_connection_params =
                                        DriverConnectionParameters{.host_info = HostDetails{.host_url = "h"}},
                                    .sql_operation = SqlExecutionEvent{.operation_detail = OperationDetail{
                                                                           .operation_type = OperationType::CREATE_SESSION,
                                                                           .is_internal_call = false}},
                                    .operation_latency_ms = 5}}};
  // The empty TelemetryClientContext still appears as {} and is_internal_call false is written, so
  // omission follows presence, not value.
  EXPECT_EQ(to_json(log),
            R"({"workspace_id":-42,"frontend_log_event_id":"s-1","context":{"client_context":{},"timestamp_millis":17},)"
            R"("entry":{"sql_driver_log":{"session_id":"s","driver_connection_params":{"host_info":{"host_url":"h"}},)"
            R"("sql_operation":{"operation_detail":{"operation_type":"CREATE_SESSION","is_internal_call":false}},)"
            R"("operation_latency_ms":5}}})");
  // workspace_id is written as 0 when not set, unlike context, which is left out; an entry with
  // nothing set gives {}.
  EXPECT_EQ(to_json(TelemetryFrontendLog{.frontend_log_event_id = "x", .entry = FrontendLogEntry{}}),
            R"({"workspace_id":0,"frontend_log_event_id":"x","entry":{}})");
}

TEST(TelemetryModels, EveryMemberInItsOrder) {
  HostDetails host{.host_url = "u", .port = 443, .proxy_auth_type = ProxyAuthType::BASIC};
  // Positional initialization: each value pairs with the key at the same place in the expected
  // JSON, so the test pins member order and key names together.
  DriverConnectionParameters p{
      "/p", DriverMode::SEA, host, true, DriverAuthMech::PAT, DriverAuthFlow::TOKEN_PASSTHROUGH, "scope", false,
      {"a", "b"}, true, host, host, false, "d", true, false, "jks", true, false, "g", "f", 8, true, false, true,
      false, 9, "rid", "tid", 255, true, "te", "ae", true, true, false, "kf", "RS256", 30, "paths", 100, "tags",
      true, true, false, true};
  // One HostDetails fills host_info, proxy_host_info and mk_proxy_host_info, so its JSON is built
  // once and spliced in three times.
  std::string host_json = R"({"host_url":"u","port":443,"proxy_auth_type":"BASIC"})";
  EXPECT_EQ(to_json(TelemetryFrontendLog{.entry = FrontendLogEntry{.sql_driver_log = SqlDriverLog{
                                             .driver_connection_params = p}}}),
            R"({"workspace_id":0,"frontend_log_event_id":"","entry":{"sql_driver_log":{"driver_connection_params":{)"
            R"("http_path":"/p","mode":"SEA","host_info":)" + host_json +
                R"(,"use_proxy":true,"auth_mech":"PAT","auth_flow":"TOKEN_PASSTHROUGH","auth_scope":"scope",)"
                R"("use_system_proxy":false,"non_proxy_hosts":["a","b"],"use_mk_proxy":true,"proxy_host_info":)" +
                host_json + R"(,"mk_proxy_host_info":)" + host_json +
                R"(,"discovery_mode_enabled":false,"discovery_url":"d","use_empty_metadata":true,)"
                R"("support_many_parameters":false,"ssl_trust_store_type":"jks","check_certificate_revocation":true,)"
                R"("accept_undetermined_certificate_revocation":false,"google_service_account":"g",)"
                R"("google_credential_file_path":"f","http_connection_pool_size":8,"enable_sea_hybrid_results":true,)"
                R"("enable_complex_datatype_support":false,"allow_self_signed_support":true,)"
                R"("use_system_trust_store":false,"rows_fetched_per_block":9,"azure_workspace_resource_id":"rid",)"
                R"("azure_tenant_id":"tid","string_column_length":255,"enable_token_cache":true,)"
                R"("token_endpoint":"te","auth_endpoint":"ae","enable_arrow":true,"enable_direct_results":true,)"
                R"("enable_jwt_assertion":false,"jwt_key_file":"kf","jwt_algorithm":"RS256","socket_timeout":30,)"
                R"("allowed_volume_ingestion_paths":"paths","async_poll_interval_millis":100,"query_tags":"tags",)"
                R"("enable_metric_view_metadata":true,"auto_commit":true,"fetch_auto_commit_from_server":false,)"
                R"("enable_geospatial_support":true}}}})");

  // Designated initializers must follow declaration order, so the keys set here come out in the
  // same order.
  SqlDriverLog log{
      .session_id = "s",
      .sql_statement_id = "st",
      .system_configuration = DriverSystemConfiguration{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
      .auth_type = "pat",
      .vol_operation = VolumeOperationEvent{VolumeOperationType::PUT, "/v", "/l"},
      .sql_operation = SqlExecutionEvent{StatementType::SQL, true, ExecutionResultFormat::INLINE_ARROW, 1, 2,
                                         ChunkDetails{3, 4, 5, 6, 7}, ResultLatency{8, 9},
                                         OperationDetail{10, 11, OperationType::EXECUTE_STATEMENT, true}, false},
      .error_info = DriverErrorInfo{"SqlError", "42000"},
      .operation_latency_ms = 12};
  // Integers stay JSON numbers and enums become their names; DriverErrorInfo's second value is
  // written under stack_trace.
  EXPECT_EQ(
      to_json(TelemetryFrontendLog{.workspace_id = 1, .frontend_log_event_id = "e",
                                   .entry = FrontendLogEntry{.sql_driver_log = log}}),
      R"({"workspace_id":1,"frontend_log_event_id":"e","entry":{"sql_driver_log":{"session_id":"s",)"
      R"("sql_statement_id":"st","system_configuration":{"driver_version":"1","runtime_name":"2",)"
      R"("runtime_version":"3","runtime_vendor":"4","os_name":"5","os_version":"6","os_arch":"7","driver_name":"8",)"
      R"("client_app_name":"9","locale_name":"10","char_set_encoding":"11","process_name":"12"},"auth_type":"pat",)"
      R"("vol_operation":{"volume_operation_type":"PUT","volume_path":"/v","local_file":"/l"},)"
      R"("sql_operation":{"statement_type":"SQL","is_compressed":true,"execution_result":"INLINE_ARROW",)"
      R"("chunk_id":1,"retry_count":2,"chunk_details":{"initial_chunk_latency_millis":3,)"
      R"("slowest_chunk_latency_millis":4,"total_chunks_present":5,"total_chunks_iterated":6,)"
      R"("sum_chunks_download_time_millis":7},"result_latency":{"result_set_ready_latency_millis":8,)"
      R"("result_set_consumption_latency_millis":9},"operation_detail":{"n_operation_status_calls":10,)"
      R"("operation_status_latency_millis":11,"operation_type":"EXECUTE_STATEMENT","is_internal_call":true},)"
      R"("java_uses_patched_arrow":false},"error_info":{"error_name":"SqlError","stack_trace":"42000"},)"
      R"("operation_latency_ms":12}}})");
}

TEST(TelemetryModels, RequestHoldsEachEventAsEscapedText) {
  // A quote, a backslash, a newline and byte 0x01, each needing its own escape.
  TelemetryFrontendLog tricky{.frontend_log_event_id = "a\"b\\c\n\x01"};
  // from_logs turns each log into JSON text at once and stamps upload_time itself, so the test
  // pins it to 5 before comparing the whole request.
  auto request = TelemetryRequest::from_logs({tricky, TelemetryFrontendLog{.frontend_log_event_id = "2"}});
  ASSERT_EQ(request.proto_logs.size(), 2u);
  EXPECT_EQ(request.proto_logs[0], R"({"workspace_id":0,"frontend_log_event_id":"a\"b\\c\n\u0001"})");
  EXPECT_GT(request.upload_time, 1'600'000'000'000);
  request.upload_time = 5;
  // Escaping applies twice: each stored event is a JSON string inside the outer array, so its
  // quotes and backslashes are escaped again, turning \" into \\\".
  EXPECT_EQ(to_json(request),
            R"({"uploadTime":5,"protoLogs":["{\"workspace_id\":0,\"frontend_log_event_id\":\"a\\\"b\\\\c\\n\\u0001\"}",)"
            R"("{\"workspace_id\":0,\"frontend_log_event_id\":\"2\"}"]})");
  // A request with no logs still writes protoLogs, as an empty array.
  EXPECT_EQ(to_json(TelemetryRequest{.upload_time = 0}), R"({"uploadTime":0,"protoLogs":[]})");
}

TEST(TelemetryModels, WholeMillisecondsRoundTowardZero) {
  // 1999 microseconds truncate to 1 ms rather than rounding to 2.
  EXPECT_EQ(whole_millis(std::chrono::microseconds(1999)), 1);
  // The largest nanosecond count, 9223372036854775807, divides down to 9223372036854 ms without
  // overflow.
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds::max()), 9223372036854);
}

}  // namespace
}  // namespace telemetry::models
