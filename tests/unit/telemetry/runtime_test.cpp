/*
 * Tests the telemetry runtime that a connection opens. It covers settings that cannot work, which
 * give a no-op object that exports nothing, and the helpers for workspace ids, endpoints and error
 * sanitizing. It also checks the exact JSON written for connection and statement events, the
 * mapping of each auth choice, client sharing between sessions of one host, and how a caller's
 * system description is merged. Every runtime is built through `open`, which hands it a
 * FakeExporter that records each batch. Finishing a connection is what brings the events to that
 * exporter and drops the host's count in the global client manager, so tests check the exporter
 * and the count only after `finish`.
 */
#include "telemetry/runtime.hpp"

#include <gtest/gtest.h>

#include "fake_exporter.hpp"
#include "runtime/runtime.hpp"
#include "support/test_runtime.hpp"
#include "telemetry/manager.hpp"

namespace telemetry::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeExporter;

// Turns the circuit breaker off so that its state plays no part in whether the fake exporter
// receives events.
config::TelemetryConfig enabled_settings() {
  config::TelemetryConfig s;
  s.enabled = true;
  s.circuit_breaker_enabled = false;
  return s;
}

// The warehouse id is fixed at "wh1"; it reappears in logged events as the http_path
// "/sql/1.0/warehouses/wh1".
config::ConnectionConfig connection(std::string host, std::optional<std::string> org_id = std::nullopt) {
  return config::ConnectionConfig{std::move(host), "wh1", std::move(org_id)};
}

// The organisation id is always "-42", so every log carries workspace_id -42, and the session id
// is always "sess", which prefixes each frontend_log_event_id. Each test passes its own host so
// that ref_count checks on the process-wide manager count only that test's runtimes.
TelemetryRuntime open(const config::TelemetryConfig& settings, std::shared_ptr<FakeExporter> exporter,
                      const config::AuthConfig& auth = config::AuthConfig::Pat{.token = "t"},
                      std::optional<models::DriverSystemConfiguration> system = std::nullopt,
                      std::string host = "https://rt-host") {
  // with_exporter is run on the shared test runtime and the result is taken out once it completes.
  auto made = util::runtime::block_on_in_runtime(test_support::shared_test_runtime(), [&] {
    return TelemetryRuntime::with_exporter(settings, connection(host, "-42"), auth, std::move(system), exporter,
                                           "sess");
  });
  return std::move(*made);
}

// Each settings case must yield the no-op object. That object has no session, accepts every call,
// holds no reference on the host and sends nothing to the exporter.
TEST(TelemetryRuntime, SettingsThatCannotWorkGiveTheNoOpObject) {
  auto exporter = std::make_shared<FakeExporter>();
  // Copies the working settings and applies one change, so each case differs from a config that
  // works in exactly one member.
  auto with = [](auto change) {
    auto s = enabled_settings();
    change(s);
    return s;
  };
  // The first case is a default-constructed config, which enabled_settings has to switch on; the
  // others zero the batch size, the flush interval or the close flush timeout.
  for (const auto& settings : {config::TelemetryConfig{}, with([](auto& s) { s.batch_size = 0; }),
                               with([](auto& s) { s.flush_interval = 0s; }),
                               with([](auto& s) { s.close_flush_timeout = 0s; })}) {
    auto runtime = open(settings, exporter, config::AuthConfig::Pat{.token = "t"}, std::nullopt, "https://noop-host");
    // A null session is what marks the no-op object.
    EXPECT_EQ(runtime.connection()->session(), nullptr);
    // These calls must still go through without effect on the no-op object.
    runtime.connection()->emit_operation(models::OperationType::CREATE_SESSION, 1ms);
    auto observer = runtime.statement_observer(models::StatementType::SQL, models::OperationType::EXECUTE_STATEMENT);
    observer.finalize();
    runtime.connection()->finish();
  }
  // Checked after the loop, so none of the four no-op runtimes left a reference on the host.
  EXPECT_EQ(manager::TelemetryClientManager::global().ref_count("https://noop-host"), 0u);
  EXPECT_TRUE(exporter->batches().empty());
}

// parse_workspace_id accepts one optional sign followed by decimal digits, across the full int64
// range. Absent text, empty text, a bare sign, trailing letters, two signs, a leading space and a
// value one past INT64_MAX all give 0.
TEST(TelemetryRuntime, WorkspaceIdFromTheOrganisationId) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t id;
  };
  // "-9223372036854775808" is INT64_MIN and is accepted, while "9223372036854775808" overflows
  // INT64_MAX by one and gives 0.
  for (const auto& c : {Case{"-42", -42}, Case{"+7", 7}, Case{"9223372036854775807", INT64_MAX},
                        Case{"-9223372036854775808", INT64_MIN}, Case{std::nullopt, 0}, Case{"", 0},
                        Case{"-", 0}, Case{"+", 0}, Case{"12a", 0}, Case{"9223372036854775808", 0},
                        Case{"+-5", 0}, Case{"--5", 0}, Case{" 5", 0}}) {
    // The text, or "(absent)", is streamed so a failure names its case.
    EXPECT_EQ(parse_workspace_id(c.text), c.id) << c.text.value_or("(absent)");
  }
}

TEST(TelemetryRuntime, EndpointOfTheHost) {
  EXPECT_EQ(telemetry_endpoint("https://h.example/"), "https://h.example/telemetry-ext");
  EXPECT_EQ(telemetry_endpoint("h.example"), "https://h.example/telemetry-ext");
  EXPECT_EQ(telemetry_endpoint("http://127.0.0.1:9//"), "http://127.0.0.1:9/telemetry-ext");
}

// Only the error code's name and the SQL state survive sanitizing; the message text and the query
// id are dropped.
TEST(TelemetryRuntime, SanitizedErrorHasKindAndSqlStateOnly) {
  auto error = kernel_error::Error::new_(kernel_error::ErrorCode::SqlError)
                   .message("secret text")
                   .with_sql_state("42000")
                   .with_query_id("q");
  EXPECT_EQ(sanitize_error(error), (models::DriverErrorInfo{"SqlError", "42000"}));
  // An error without a SQL state gives an absent sql state, not an empty one.
  EXPECT_EQ(sanitize_error(kernel_error::Error::timeout()), (models::DriverErrorInfo{"Timeout", std::nullopt}));
}

TEST(TelemetryRuntime, ConnectionAndStatementEvents) {
  auto exporter = std::make_shared<FakeExporter>();
  // OAuthU2M auth with a client app name of "app"; both show up in the first event's JSON.
  auto runtime = open(enabled_settings(), exporter, config::AuthConfig::OAuthU2M{},
                      models::DriverSystemConfiguration{.client_app_name = "app"});
  auto& connection = *runtime.connection();
  // 1500us is logged as operation_latency_ms 1, so latency is cut to whole milliseconds.
  connection.emit_operation(models::OperationType::CREATE_SESSION, 1500us);
  auto observer = runtime.statement_observer(models::StatementType::SQL, models::OperationType::EXECUTE_STATEMENT);
  observer.on_statement_submitted("st-1");
  // The format and compression flag come out as "execution_result":"EXTERNAL_LINKS" and
  // "is_compressed":true.
  observer.on_result_metadata(models::ExecutionResultFormat::EXTERNAL_LINKS, true);
  // slowest_chunk_latency is absent, so chunk_details has no key for it; 7ms and 9ms are written
  // as millisecond fields.
  observer.observer()->record_chunk_metrics(statement::ChunkMetrics{.total_chunks_present = 3,
                                                                      .total_chunks_iterated = 2,
                                                                      .initial_chunk_latency = 7ms,
                                                                      .slowest_chunk_latency = std::nullopt,
                                                                      .sum_chunks_download_time = 9ms});
  // Consumption is marked with no result batch seen, which logs a consumption latency of 0.
  observer.observer()->record_result_consumed();
  observer.finalize();
  // A second finalize must not emit, so only one statement event is expected.
  observer.finalize();
  auto failure = kernel_error::Error::new_(kernel_error::ErrorCode::Unavailable).message("no");
  // The failure's message "no" is checked below to be missing from the exported log.
  connection.emit_operation(models::OperationType::DELETE_SESSION, 2ms, &failure);
  connection.finish();
  // The second finish must not export or release again.
  connection.finish();

  std::vector<std::string> all;
  // Logs from all batches are joined, because only their order is checked, not how they were split
  // into batches.
  for (const auto& batch : exporter->batches()) all.insert(all.end(), batch.proto_logs.begin(), batch.proto_logs.end());
  // Three events: create session, the statement and delete session.
  ASSERT_EQ(all.size(), 3u);
  // Each event id is the session id, a dash and a running number starting at 1.
  const std::string prefix = R"({"workspace_id":-42,"frontend_log_event_id":"sess-)";
  auto text = [&](std::size_t i) { return all[i]; };
  // Connection event: operation detail only, no statement id.
  auto create = text(0);
  EXPECT_TRUE(create.starts_with(prefix + R"(1","context":{"client_context":{"user_agent":"selvandrix-sql-kernel/1.1.0"},"timestamp_millis":)")) << create;
  EXPECT_NE(create.find(R"("entry":{"sql_driver_log":{"session_id":"sess","system_configuration":{"driver_version":"1.1.0","runtime_name":"C++","runtime_vendor":"GNU","os_name":"linux",)"), std::string::npos) << create;
  EXPECT_NE(create.find(R"("driver_name":"Selvandrix SQL Kernel","client_app_name":"app",)"), std::string::npos);
  // OAuthU2M maps to auth_mech OAUTH, auth_flow BROWSER_BASED_AUTHENTICATION and auth_type
  // "oauth-u2m"; a connection event's operation_detail carries only the type and the internal-call
  // flag.
  EXPECT_NE(create.find(R"("driver_connection_params":{"http_path":"/sql/1.0/warehouses/wh1","mode":"SEA","host_info":{"host_url":"https://rt-host"},"auth_mech":"OAUTH","auth_flow":"BROWSER_BASED_AUTHENTICATION","enable_arrow":true,"enable_direct_results":true,"auto_commit":true},"auth_type":"oauth-u2m","sql_operation":{"operation_detail":{"operation_type":"CREATE_SESSION","is_internal_call":false}},"operation_latency_ms":1}}})"), std::string::npos) << create;

  auto statement = text(1);
  // The statement event is numbered 2 since it came second.
  EXPECT_TRUE(statement.starts_with(prefix + "2\"")) << statement;
  // No record_poll was made, so both status-call fields are 0.
  EXPECT_NE(statement.find(R"("auth_type":"oauth-u2m","sql_operation":{"statement_type":"SQL","is_compressed":true,"execution_result":"EXTERNAL_LINKS","chunk_details":{"initial_chunk_latency_millis":7,"total_chunks_present":3,"total_chunks_iterated":2,"sum_chunks_download_time_millis":9},"result_latency":{"result_set_consumption_latency_millis":0},"operation_detail":{"n_operation_status_calls":0,"operation_status_latency_millis":0,"operation_type":"EXECUTE_STATEMENT","is_internal_call":false}},"operation_latency_ms":)"), std::string::npos) << statement;
  // The statement id from on_statement_submitted follows the session id.
  EXPECT_NE(statement.find(R"("sql_driver_log":{"session_id":"sess","sql_statement_id":"st-1",)"), std::string::npos);

  auto deleted = text(2);
  EXPECT_TRUE(deleted.starts_with(prefix + "3\""));
  // error_info holds only error_name, since the failure has no SQL state.
  EXPECT_NE(deleted.find(R"("operation_type":"DELETE_SESSION","is_internal_call":false}},"error_info":{"error_name":"Unavailable"},"operation_latency_ms":2}}})"), std::string::npos) << deleted;
  EXPECT_EQ(deleted.find("\"no\""), std::string::npos);
  // Finishing the one connection released the host's only reference.
  EXPECT_EQ(manager::TelemetryClientManager::global().ref_count("https://rt-host"), 0u);
}

// Each expected text holds a JSON fragment, then '|', then the expected auth_type.
TEST(TelemetryRuntime, AuthTypeMechanismAndFlowByChoice) {
  struct Case {
    config::AuthConfig auth;
    std::string expected;
  };
  for (const auto& c : {
           // For PAT, auth_mech is followed directly by enable_arrow, so no auth_flow key is
           // written; federation is likewise OAUTH without a flow, External maps to OTHER, and the
           // three client-credential choices share the CLIENT_CREDENTIALS flow.
           Case{config::AuthConfig::Pat{.token = "t"}, R"("auth_mech":"PAT","enable_arrow")" "|pat"},
           Case{config::AuthConfig::OAuthM2M{}, R"("auth_mech":"OAUTH","auth_flow":"CLIENT_CREDENTIALS",)" "|oauth-m2m"},
           Case{config::AuthConfig::AzureServicePrincipal{}, R"("auth_flow":"CLIENT_CREDENTIALS",)" "|azure-sp-m2m"},
           Case{config::AuthConfig::OAuthM2MPrivateKey{}, R"("auth_flow":"CLIENT_CREDENTIALS",)" "|oauth-m2m-jwt"},
           Case{config::AuthConfig::OAuthFederation{}, R"("auth_mech":"OAUTH","enable_arrow")" "|oauth-federation"},
           Case{config::AuthConfig::External{}, R"("auth_mech":"OTHER","enable_arrow")" "|external"},
       }) {
    // A fresh exporter per case keeps each case's single batch apart.
    auto exporter = std::make_shared<FakeExporter>();
    auto runtime = open(enabled_settings(), exporter, c.auth, std::nullopt, "https://auth-host");
    runtime.connection()->emit_operation(models::OperationType::CREATE_SESSION, 0ms);
    runtime.connection()->finish();
    // Splits the case text at '|' into the fragment and the auth_type.
    auto bar = c.expected.find('|');
    ASSERT_EQ(exporter->batches().size(), 1u);
    const auto log = exporter->batches()[0].proto_logs[0];
    EXPECT_NE(log.find(c.expected.substr(0, bar)), std::string::npos) << log;
    EXPECT_NE(log.find("\"auth_type\":\"" + c.expected.substr(bar + 1) + "\""), std::string::npos) << log;
  }
}

// Sessions of one host share a client only when they authenticate as the same
// principal: each event reaches the exporter (and so the credentials) of a
// session of its own principal.
TEST(TelemetryRuntime, SessionsShareAHostClientOnlyWithTheSamePrincipal) {
  using Auth = config::AuthConfig;
  // shared is true when both runtimes' events are expected to go through the first runtime's
  // client and exporter.
  struct Case {
    const char* name;
    Auth first;
    Auth second;
    bool shared;
  };
  // The same client id and secret, used to make the "same client" case.
  const Auth::OAuthM2M m2m{.client_id = "c", .client_secret = "s"};
  for (const auto& c : {
           // Two OAuthU2M configs are expected never to share, unlike equal tokens or equal client
           // credentials.
           Case{"same token", Auth::Pat{.token = "t1"}, Auth::Pat{.token = "t1"}, true},
           Case{"other token", Auth::Pat{.token = "t1"}, Auth::Pat{.token = "t2"}, false},
           Case{"token and client", Auth::Pat{.token = "t1"}, m2m, false},
           Case{"same client", m2m, m2m, true},
           Case{"other client", m2m, Auth::OAuthM2M{.client_id = "d", .client_secret = "s"}, false},
           Case{"browser logins", Auth::OAuthU2M{}, Auth::OAuthU2M{}, false},
       }) {
    SCOPED_TRACE(c.name);
    auto first_exporter = std::make_shared<FakeExporter>();
    auto second_exporter = std::make_shared<FakeExporter>();
    auto first = open(enabled_settings(), first_exporter, c.first, std::nullopt, "https://principal-host");
    auto second = open(enabled_settings(), second_exporter, c.second, std::nullopt, "https://principal-host");
    // Both runtimes count on the host whether or not they share a client.
    EXPECT_EQ(manager::TelemetryClientManager::global().ref_count("https://principal-host"), 2u);
    // Only the second runtime emits. When the client is shared, the event lands in the first
    // runtime's exporter, because that runtime was opened first.
    second.connection()->emit_operation(models::OperationType::CREATE_SESSION, 0ms);
    second.connection()->finish();
    first.connection()->finish();
    // Exactly one of the two exporters receives the single batch.
    EXPECT_EQ(first_exporter->batches().size(), c.shared ? 1u : 0u);
    EXPECT_EQ(second_exporter->batches().size(), c.shared ? 0u : 1u);
  }
}

// Members the caller sets replace the defaults one at a time, and the rest keep their defaults:
// driver version "1.1.0", "UTF-8" encoding and a filled process name. os_version stays absent.
TEST(TelemetryRuntime, CallerDescriptionReplacesDefaultsMemberByMember) {
  auto exporter = std::make_shared<FakeExporter>();
  auto runtime = open(enabled_settings(), exporter, config::AuthConfig::Pat{.token = "t"},
                      models::DriverSystemConfiguration{.runtime_version = "9", .driver_name = "mine"},
                      "https://desc-host");
  const auto& described = runtime.connection()->session()->system_configuration;
  EXPECT_EQ(described.driver_version, "1.1.0");
  EXPECT_EQ(described.runtime_version, "9");
  EXPECT_EQ(described.driver_name, "mine");
  EXPECT_EQ(described.os_version, std::nullopt);
  EXPECT_EQ(described.char_set_encoding, "UTF-8");
  EXPECT_TRUE(described.process_name.has_value());
  // Finishing releases this test's reference on its host.
  runtime.connection()->finish();
}

}  // namespace
}  // namespace telemetry::runtime
