// The SEA transport against the local SEA service, through its own API:
// sessions, synchronous execution with its time limits, asynchronous
// statements, cancel and close, and result chunk requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "auth/pat.hpp"
#include "client/http/client.hpp"
#include "client/sea/transport.hpp"
#include "logging/testing.hpp"
#include "reader/result_reader.hpp"
#include "reader/result_reader_factory.hpp"
#include "support/captured_events.hpp"
#include "support/eventually.hpp"
#include "support/local_sea_suite.hpp"
#include "util/json/writer.hpp"
#include "runtime/runtime.hpp"
#include "session/transport_reader_factory.hpp"

namespace {

using test_support::eventually;
using test_support::field_of;
using namespace std::chrono_literals;
using client::sea::SeaRestTransport;
using client::transport::DirectExecuteOutcome;
using client::transport::ExecuteResponse;
using client::transport::TransportConfig;
using kernel_error::ErrorCode;
using logging::Level;
using client::transport::Deadline;
using client::transport::PollLimit;
using client::transport::Unbounded;
using test_support::JournalEntry;
using types::sea::ExecuteParams;
using types::sea::StatementState;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Every SEA request path starts with this prefix; path() prepends it for the expected values.
constexpr std::string_view kApi = "/api/2.0/sql";

// A reader of no rows, or of one DML-count row.
class FakeReader : public reader::ResultReader {
 public:
  // With no count, the reader has an empty schema and yields no batch. With a count, it yields one
  // int64 column holding one row.
  explicit FakeReader(std::optional<std::int64_t> affected_rows) : affected_rows_(affected_rows) {}

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token) override {
    if (!affected_rows_) return arrow::schema({});
    return arrow::schema({arrow::field("num_affected_rows", arrow::int64())});
  }
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token) override {
    // An empty batch pointer ends the stream. handed_out_ makes the count row appear once, so the
    // second call ends the stream.
    if (!affected_rows_ || handed_out_) return std::shared_ptr<arrow::RecordBatch>();
    handed_out_ = true;
    arrow::Int64Builder builder;
    (void)builder.Append(*affected_rows_);
    std::shared_ptr<arrow::Array> column;
    (void)builder.Finish(&column);
    // schema({}) rebuilds the same one-column schema, so the batch and schema() always agree.
    return arrow::RecordBatch::Make(*schema({}), 1, {column});
  }

 private:
  std::optional<std::int64_t> affected_rows_;
  bool handed_out_ = false;
};

// Records every answer it is handed; fails when told to.
class FakeFactory : public reader::ResultReaderFactory {
 public:
  // Holds a copy of each response, so tests can inspect the manifest and status after the
  // transport has returned.
  struct Call {
    std::string statement_id;
    ExecuteResponse response;
  };

  Result<std::unique_ptr<reader::ResultReader>> create_reader(std::string_view statement_id,
                                                              const ExecuteResponse& response,
                                                              std::stop_token) override {
    // The mutex guards calls_, because create_reader and calls() may run on different threads, as
    // in the tests that cancel or drop from a second thread.
    std::lock_guard lock(mutex_);
    // The call is recorded before the failure check, so a failing creation still counts as a call.
    calls_.push_back({std::string(statement_id), response});
    if (failure) return Err(*failure);
    return std::make_unique<FakeReader>(affected_rows);
  }

  // Returns a copy, so the caller can iterate without holding the lock.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Tests set these between executions; every reader created afterwards uses them.
  std::optional<kernel_error::Error> failure;
  std::optional<std::int64_t> affected_rows;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// A "0s" wait lets the first answer come back before the statement ends, which makes the transport
// poll. The fresh slot is where the statement id appears once it is known.
ExecuteParams no_wait() {
  ExecuteParams params;
  params.wait_timeout = "0s";
  params.statement_id_slot = std::make_shared<types::sea::InflightSlot>();
  return params;
}
class SeaTransportService : public test_support::LocalSeaSuite {
 protected:
  // One local service serves the whole suite and is started once.
  static void SetUpTestSuite() { start_service("sea-test"); }
  void SetUp() override {
    ASSERT_NE(sea_, nullptr);
    // The reset clears the journal, the scripted faults and the settings, so no test sees another
    // test's state.
    sea_->reset();
  }

  // Short polls keep the suite fast; tests that time the loop set their own.
  static TransportConfig fast_config() {
    TransportConfig config;
    config.poll_interval = 50ms;
    return config;
  }

  std::shared_ptr<SeaRestTransport> make_transport(TransportConfig config = fast_config(), bool with_factory = true,
                                                   std::string host = "") {
    // Retry waits of 10 to 40 ms and two retries keep scripted faults cheap. The empty override
    // map gives every category these defaults.
    auto client = client::http::SelvandrixHttpClient::new_(
        {}, client::retry::build_retry_configs({10ms, 40ms, 30s, 2, std::nullopt}, {}));
    EXPECT_TRUE(client) << client.error().to_string();
    (*client)->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>(sea_->token()));
    // An empty host means the service's own URL. Tests pass trailing slashes or an ftp scheme to
    // check how requests are built.
    auto transport = std::make_shared<SeaRestTransport>(host.empty() ? sea_->base_url() : host, sea_->warehouse_id(),
                                                        config, *client, (*runtime_)->handle());
    // with_factory=false leaves the transport without a reader factory, for the "not initialized"
    // errors.
    if (with_factory) transport->set_reader_factory(std::make_shared<session::TransportReaderFactory>(factory_), (*runtime_)->handle());
    return transport;
  }

  // Opens a session with no catalog, schema or confs. On failure it records the error and returns
  // an empty id, so later steps fail visibly.
  std::string open_session(SeaRestTransport& transport) {
    auto id = transport.create_session(std::nullopt, std::nullopt, {}, {});
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or("");
  }

  // API requests other than the session's, optionally of one method.
  static std::vector<JournalEntry> requests(std::string_view method = "") {
    // Keeps only API traffic of the given method and drops paths ending in "/sessions", so session
    // creation is not counted. A DELETE of /sessions/<id> is still kept.
    std::vector<JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.server == "api" && (method.empty() || entry.method == method) &&
          !entry.path.ends_with("/sessions"))
        out.push_back(std::move(entry));
    return out;
  }

  static std::string path(std::string_view rest) { return std::string(kApi) + std::string(rest); }

  // One recording factory per test. Each transport wraps it in its own TransportReaderFactory.
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
};


// A default config reads back a 600 s poll timeout and a 500 ms interval. fmt prints the host
// exactly as given, trailing slash included.
TEST_F(SeaTransportService, TextFormPollConfigAndOneTimeFactory) {
  TransportConfig config;
  config.morvelkast_enabled = false;
  auto transport = make_transport(config, false, sea_->base_url() + "/");
  EXPECT_EQ(transport->poll_config().poll_timeout, 600s);
  EXPECT_EQ(transport->poll_config().poll_interval, 500ms);
  EXPECT_FALSE(transport->poll_config().morvelkast_enabled);
  std::string text;
  transport->fmt(text);
  EXPECT_EQ(text, "SeaRestTransport { host: \"" + sea_->base_url() + "/\", warehouse_id: \"" + sea_->warehouse_id() +
                      "\", config: " + config.to_string() + ", session_version: None, reader_factory: <not set> }");

  // The factory is set twice. Only the first one is used afterwards, as the empty call list of
  // `second` shows.
  transport->set_reader_factory(std::make_shared<session::TransportReaderFactory>(factory_), (*runtime_)->handle());
  auto second = std::make_shared<FakeFactory>();
  transport->set_reader_factory(std::make_shared<session::TransportReaderFactory>(second), (*runtime_)->handle());
  open_session(*transport);
  text.clear();
  transport->fmt(text);
  EXPECT_THAT(text, ::testing::EndsWith("session_version: Some(1), reader_factory: <set> }"));
  EXPECT_EQ(transport->list_table_types(), (std::vector<std::string>{"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"}));

  // This opens a second session; the one execution must go to factory_, not to `second`.
  ASSERT_TRUE(transport->execute_statement_direct(open_session(*transport), "SELECT 1", {}, {}));
  EXPECT_EQ(factory_->calls().size(), 1u);
  EXPECT_THAT(second->calls(), IsEmpty());
}

// ---------------------------------------------------------------- sessions

TEST_F(SeaTransportService, CreateSessionBodiesAndVersion) {
  // The version starts at 0 and becomes 1 once the service answers the first session post.
  auto transport = make_transport();
  EXPECT_EQ(transport->session_version(), 0);
  auto plain = transport->create_session(std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->empty());
  EXPECT_EQ(transport->session_version(), 1);

  auto full = transport->create_session("memory", "main", {{"ansi_mode", "true"}}, {});
  ASSERT_TRUE(full) << full.error().to_string();

  // The raw journal includes the session posts that requests() would filter out.
  auto posts = sea_->journal();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, path("/sessions"));
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // Unset catalog, schema and confs are left out of the body rather than sent as null.
  EXPECT_EQ(posts[0].body, R"({"warehouse_id":")" + sea_->warehouse_id() + R"(","execution_mode":"FAST"})");
  EXPECT_EQ(posts[1].body, R"({"warehouse_id":")" + sea_->warehouse_id() +
                               R"(","catalog":"memory","schema":"main","session_confs":{"ansi_mode":"true"},"execution_mode":"FAST"})");
}

TEST_F(SeaTransportService, CreateSessionFailures) {
  auto transport = make_transport();
  // A scripted fault is a JSON rule that matches a method and a path pattern and gives the answer
  // to return.
  sea_->script_fault(R"({"method": "POST", "path": "/sessions$", "status": 200, "body": "{\"session_version\": {\"version_id\": 9}}"})");
  auto missing_id = transport->create_session(std::nullopt, std::nullopt, {}, {});
  ASSERT_FALSE(missing_id);
  // A 200 answer without session_id is DataLoss, with the raw body appended to the message. The
  // version stays at 0.
  EXPECT_EQ(missing_id.error().code, ErrorCode::DataLoss);
  EXPECT_THAT(missing_id.error().message_text, StartsWith("Failed to parse session response: missing field `session_id`"));
  EXPECT_THAT(missing_id.error().message_text, ::testing::EndsWith(R"( - body: {"session_version": {"version_id": 9}})"));
  EXPECT_EQ(transport->session_version(), 0);

  sea_->script_fault(R"({"method": "POST", "path": "/sessions$", "status": 401})");
  auto refused = transport->create_session(std::nullopt, std::nullopt, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Unauthenticated);
}

// delete_session returns success even when the service answers 404. It logs one warning that
// carries session_id and error fields.
TEST_F(SeaTransportService, DeleteSessionReportsSendFailuresAsSuccess) {
  auto transport = make_transport();
  std::string id = open_session(*transport);
  auto capture = logging::testing::capture();
  ASSERT_TRUE(transport->delete_session(id, {}));
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, path("/sessions/" + id));
  // The warehouse id travels in the query string, and the DELETE carries no body.
  EXPECT_EQ(deletes[0].query, "warehouse_id=" + sea_->warehouse_id());
  EXPECT_EQ(deletes[0].body, "");
  EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());

  // Gone already: 404, logged and swallowed.
  ASSERT_TRUE(transport->delete_session(id, {}));
  // The events are filtered by hand because the warning's fields are needed, not just its text.
  std::vector<logging::testing::CapturedEvent> warnings;
  for (auto& event : capture.events())
    if (event.level == Level::Warn) warnings.push_back(event);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "delete_session failed after HTTP retries; server-side session will be reclaimed by idle timeout");
  EXPECT_EQ(field_of(warnings[0], "session_id"), id);
  EXPECT_THAT(field_of(warnings[0], "error"), StartsWith("NotFound"));
}

// A request that cannot be built fails with InvalidArgument and a "Failed to build request:"
// message. Unlike send failures, it logs no warning.
TEST_F(SeaTransportService, RequestsThatCannotBeBuiltFailWithoutWarning) {
  auto capture = logging::testing::capture();
  auto unusable = make_transport(fast_config(), true, "ftp://127.0.0.1");
  auto deleted = unusable->delete_session("sess", {});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code, ErrorCode::InvalidArgument);
  EXPECT_THAT(deleted.error().message_text, StartsWith("Failed to build request: "));
  auto closed = unusable->close_statement("stmt", {});
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message_text, StartsWith("Failed to build request: "));

  // Ids that would change the path never leave the process.
  auto transport = make_transport();
  // "", "." and ".." would change the path, so each call rejects them before anything is sent.
  for (const char* id : {"", ".", ".."}) {
    auto status = transport->statement_status(id, false, {});
    ASSERT_FALSE(status) << id;
    EXPECT_EQ(status.error().code, ErrorCode::InvalidArgument) << id;
    EXPECT_THAT(status.error().message_text, StartsWith("Failed to build request: ")) << id;
    EXPECT_FALSE(transport->close_statement(id, {})) << id;
    EXPECT_FALSE(transport->delete_session(id, {})) << id;
  }
  // An empty journal proves that none of the calls above reached the service.
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());
}

// Two trailing slashes still yield a single separator. "a/b c" becomes a%2Fb%20c, so the slash
// stays inside one path segment.
TEST_F(SeaTransportService, IdsArePercentEncodedAndTrailingSlashesDropped) {
  auto transport = make_transport(fast_config(), true, sea_->base_url() + "//");
  auto status = transport->statement_status("a/b c", false, {});
  ASSERT_FALSE(status);
  // NotFound because the service has no such statement; the test is only about the paths recorded.
  EXPECT_EQ(status.error().code, ErrorCode::NotFound);
  auto chunks = transport->get_result_chunks("a/b c", 2, 0, {});
  ASSERT_FALSE(chunks);
  auto entries = requests();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, path("/statements/a%2Fb%20c"));
  EXPECT_EQ(entries[1].path, path("/statements/a%2Fb%20c/result/chunks/2"));
}

// ---------------------------------------------------------------- synchronous execution

TEST_F(SeaTransportService, TerminalFirstAnswerSendsNoStatusRequest) {
  // Default params set no wait timeout, so the service finishes before answering. Only the POST is
  // recorded and no status GET follows.
  auto transport = make_transport();
  std::string session = open_session(*transport);
  ExecuteParams params;
  params.statement_id_slot = std::make_shared<types::sea::InflightSlot>();
  auto result = transport->execute_statement(session, "SELECT 1 AS one", params, PollLimit{}, {});
  ASSERT_TRUE(result) << result.error().to_string();

  auto entries = requests();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].method, "POST");
  EXPECT_EQ(entries[0].path, path("/statements"));
  EXPECT_EQ(entries[0].header("Content-Type"), "application/json");
  // header() gives an optional, and the sync hint header is absent.
  EXPECT_FALSE(entries[0].header("x-selvandrix-sea-can-run-fully-sync"));
  EXPECT_EQ(entries[0].body, R"({"warehouse_id":")" + sea_->warehouse_id() + R"(","statement":"SELECT 1 AS one","session_id":")" +
                                 session + R"(","session_version":{"version_id":1},"disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM","result_compression":"LZ4_FRAME"})");

  EXPECT_EQ(result->status.state, StatementState::Succeeded);
  EXPECT_FALSE(result->statement_id.empty());
  // The transport copies the statement id into the caller's slot.
  EXPECT_EQ(params.statement_id_slot->get(), result->statement_id);
  EXPECT_EQ(result->result_format, 1);
  EXPECT_TRUE(result->is_compressed);
  ASSERT_NE(result->reader, nullptr);
  auto calls = factory_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The reader is created exactly once for the terminal answer, with the manifest and inline
  // attachment intact.
  EXPECT_EQ(calls[0].statement_id, result->statement_id);
  ASSERT_TRUE(calls[0].response.manifest);
  EXPECT_EQ(calls[0].response.manifest->schema.columns.at(0).name, "one");
  ASSERT_TRUE(calls[0].response.result && calls[0].response.result->attachment);
}

// A default config polls every 500 ms. A 1.2 s delay therefore gives one POST and about three
// GETs. At least 3 requests and at most 6 bound the loop.
TEST_F(SeaTransportService, RunningStatementIsPolledEveryHalfSecond) {
  auto transport = make_transport(TransportConfig{});  // the session's 0.5 s
  std::string session = open_session(*transport);
  auto params = no_wait();
  auto result = transport->execute_statement(session, "/* sea: delay=1.2 */ SELECT 1", params, PollLimit{}, {});
  ASSERT_TRUE(result) << result.error().to_string();

  auto entries = requests();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0].method, "POST");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].method, "GET");
    EXPECT_EQ(entries[i].path, path("/statements/" + result->statement_id));
    // received is in seconds; 0.45 leaves slack below the 0.5 s interval.
    EXPECT_GE(entries[i].received - entries[i - 1].received, 0.45) << "request " << i;
  }
  EXPECT_LE(entries.size(), 6u);
  EXPECT_EQ(factory_->calls().size(), 1u);
  EXPECT_EQ(factory_->calls()[0].response.status.state, StatementState::Succeeded);
}

// A polled DML result has num_modified_rows read from the reader's one count row. That takes one
// reader for the count and a second for the caller, so two factory calls.
TEST_F(SeaTransportService, PolledDmlCountIsFilledInFromTheResult) {
  auto transport = make_transport();
  std::string session = open_session(*transport);
  factory_->affected_rows = 7;
  auto params = no_wait();
  auto polled = transport->execute_statement(
      session, "/* sea: pending=0.2 */ UPDATE sales SET amount = amount WHERE id = 1", params, PollLimit{}, {});
  ASSERT_TRUE(polled) << polled.error().to_string();
  EXPECT_EQ(polled->status.num_modified_rows, 7);
  EXPECT_EQ(factory_->calls().size(), 2u);  // one reader for the count, one for the caller

  // An answer that was terminal at once is not enriched.
  auto direct = transport->execute_statement(session, "UPDATE sales SET amount = amount WHERE id = 1", {},
                                             PollLimit{}, {});
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_FALSE(direct->status.num_modified_rows);
  EXPECT_EQ(factory_->calls().size(), 3u);
}

// A failed statement becomes a non-retryable SqlError carrying query_id. Its DELETE is sent before
// the error returns, so exactly a POST and a DELETE are recorded.
TEST_F(SeaTransportService, FailedStatementIsClosedBeforeItsErrorReturns) {
  auto transport = make_transport();
  std::string session = open_session(*transport);
  struct Case {
    const char* directives;
    const char* sql_state;
  };
  const Case cases[] = {
      {R"(sql_state=22012 error_code=DIVIDE_BY_ZERO message="Division by zero")", "22012"},
      // A top-level SQLSTATE that is not five bytes gives way to the message's marker.
      {R"(sql_state=4200 error_code=DIVIDE_BY_ZERO message="Division by zero SQLSTATE: 22013")", "22013"},
  };
  for (const auto& c : cases) {
    sea_->clear_journal();
    auto result = transport->execute_statement(session, fmt::format("/* sea: {} */ SELECT 1", c.directives), {},
                                               PollLimit{}, {});
    ASSERT_FALSE(result) << c.directives;
    const auto& error = result.error();
    EXPECT_EQ(error.code, ErrorCode::SqlError);
    EXPECT_FALSE(error.retryable);
    EXPECT_THAT(error.message_text, StartsWith("Division by zero"));
    EXPECT_EQ(error.sql_state, c.sql_state);
    EXPECT_EQ(error.error_code, "DIVIDE_BY_ZERO");
    ASSERT_TRUE(error.query_id);
    auto entries = requests();
    ASSERT_EQ(entries.size(), 2u) << c.directives;
    EXPECT_EQ(entries[1].method, "DELETE");
    EXPECT_EQ(entries[1].path, path("/statements/" + *error.query_id));
  }
  // Failures never reach the reader factory.
  EXPECT_THAT(factory_->calls(), IsEmpty());
}

TEST_F(SeaTransportService, FailedOrphanCloseKeepsTheStepsError) {
  auto transport = make_transport();
  std::string session = open_session(*transport);
  // Every statement DELETE answers 404, so the close after the failure fails too.
  sea_->script_fault(R"({"method": "DELETE", "path": "/statements/", "status": 404})");
  auto capture = logging::testing::capture();
  auto result = transport->execute_statement(session, "/* sea: fail message=\"no luck\" */ SELECT 1", {}, PollLimit{}, {});
  ASSERT_FALSE(result);
  // The close failure adds two warnings but does not replace the statement's own SqlError.
  EXPECT_EQ(result.error().code, ErrorCode::SqlError);
  EXPECT_EQ(result.error().message_text, "no luck");
  auto warnings = capture.messages(Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], StartsWith("close_statement failed"));
  EXPECT_THAT(warnings[1], HasSubstr("orphaned statement"));

  // An answer that names no statement leaves an empty id and closes nothing.
  sea_->clear_journal();
  // A FAILED answer with no statement_id gives "Unknown error".
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "status": 200, "body": "{\"status\": {\"state\": \"FAILED\"}}"})");
  ExecuteParams params;
  params.statement_id_slot = std::make_shared<types::sea::InflightSlot>();
  auto anonymous = transport->execute_statement(session, "SELECT 1", params, PollLimit{}, {});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message_text, "Unknown error");
  // The slot holds an empty string, not nullopt, and no DELETE goes out for it.
  EXPECT_EQ(params.statement_id_slot->get(), "");
  EXPECT_THAT(requests("DELETE"), IsEmpty());
}

TEST_F(SeaTransportService, CanceledStatementIsClosedBeforeItsErrorReturns) {
  auto transport = make_transport();
  std::string session = open_session(*transport);
  auto params = no_wait();
  // The canceller waits until the slot shows an id and then cancels it, while the main thread is
  // still polling.
  std::thread canceller([&] {
    test_support::eventually([&] { return params.statement_id_slot->get().has_value(); });
    if (auto id = params.statement_id_slot->get()) { EXPECT_TRUE(transport->cancel_statement(*id, {})); }
  });
  auto result = transport->execute_statement(session, "/* sea: stay_running */ SELECT 1", params, PollLimit{}, {});
  canceller.join();
  ASSERT_FALSE(result);
  // The poll sees the cancel, reports Cancelled with the slot's id as query_id, and closes the
  // statement once.
  EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(result.error().message_text, "Statement was canceled");
  EXPECT_EQ(result.error().query_id, params.statement_id_slot->get());
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, path("/statements/" + *params.statement_id_slot->get()));
}

TEST_F(SeaTransportService, TimeLimits) {
  TransportConfig config = fast_config();
  // With PollLimit, the 300 ms poll_timeout bounds the loop for statements that never finish.
  config.poll_timeout = 300ms;
  auto transport = make_transport(config);
  std::string session = open_session(*transport);

  // The poll limit: retryable, no SQLSTATE, and the statement is closed.
  auto params = no_wait();
  auto limited = transport->execute_statement(session, "/* sea: stay_running */ SELECT 1", params, PollLimit{}, {});
  ASSERT_FALSE(limited);
  // Hitting the poll limit is a retryable Timeout with no SQLSTATE and no query_id, and the
  // statement is closed.
  EXPECT_EQ(limited.error().code, ErrorCode::Timeout);
  EXPECT_EQ(limited.error().message_text, "Statement execution timed out");
  EXPECT_TRUE(limited.error().retryable);
  EXPECT_FALSE(limited.error().sql_state);
  EXPECT_FALSE(limited.error().query_id);
  auto deletes = requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, path("/statements/" + *params.statement_id_slot->get()));

  // No limit at all: a statement that outlasts the poll limit still finishes.
  auto unbounded = transport->execute_statement(session, "/* sea: delay=0.8 */ SELECT 1", no_wait(), Unbounded{}, {});
  ASSERT_TRUE(unbounded) << unbounded.error().to_string();

  // A distant deadline replaces the poll limit too.
  auto far = transport->execute_statement(session, "/* sea: delay=0.8 */ SELECT 1", no_wait(),
                                          Deadline{Clock::now() + 60s}, {});
  ASSERT_TRUE(far) << far.error().to_string();
}

// A client deadline is a non-retryable Timeout with SQLSTATE HYT00. query_id is whatever id was
// known at expiry.
void expect_client_timeout(const Result<client::transport::ExecuteResult>& result,
                           std::optional<std::string> query_id) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Timeout);
  EXPECT_EQ(result.error().message_text, "Client query timeout expired");
  EXPECT_EQ(result.error().sql_state, "HYT00");
  EXPECT_FALSE(result.error().retryable);
  EXPECT_EQ(result.error().query_id, query_id);
}

// On a client deadline, none of the three cases sends a DELETE, unlike the poll limit.
TEST_F(SeaTransportService, ClientDeadlineLeavesTheStatementOpen) {
  auto transport = make_transport();
  std::string session = open_session(*transport);

  // Expiring while polling: the statement id is the query id; nothing closed.
  auto params = no_wait();
  auto start = Clock::now();
  auto polling = transport->execute_statement(session, "/* sea: stay_running */ SELECT 1", params,
                                              Deadline{start + 600ms}, {});
  // 4 s bounds the return time, because stay_running would otherwise never end.
  EXPECT_LT(Clock::now() - start, 4s);
  expect_client_timeout(polling, params.statement_id_slot->get());
  EXPECT_TRUE(params.statement_id_slot->get());
  EXPECT_THAT(requests("DELETE"), IsEmpty());

  // Expiring while the post is held: abandoned at once, no id known.
  sea_->clear_journal();
  ExecuteParams held;
  held.statement_id_slot = std::make_shared<types::sea::InflightSlot>();
  start = Clock::now();
  auto posting = transport->execute_statement(session, "/* sea: delay=5 */ SELECT 1", held,
                                              Deadline{start + 400ms}, {});
  EXPECT_LT(Clock::now() - start, 4s);  // the answer comes after 5 s
  expect_client_timeout(posting, std::nullopt);
  EXPECT_THAT(requests("DELETE"), IsEmpty());

  // Already past: nothing is sent; the slot's id (from an earlier run) is the query id.
  sea_->clear_journal();
  // The slot is preloaded to show that an already-expired deadline reports the slot's existing id
  // without sending anything.
  held.statement_id_slot->set("earlier-statement");
  auto past = transport->execute_statement(session, "SELECT 1", held, Deadline{Clock::now() - 1ms}, {});
  expect_client_timeout(past, "earlier-statement");
  EXPECT_THAT(requests(), IsEmpty());
}

// The deadline is 1 s and the first GET is answered after 2 s. 1 s plus a 4 s grace outlasts that
// answer, which by then reports success because the 0.3 s pending has passed. 1 s plus 200 ms
// gives up first with a client timeout.
TEST_F(SeaTransportService, DeadlineGraceWhileAStatusRequestIsOutstanding) {
  struct Case {
    std::chrono::milliseconds grace;
    bool succeeds;
  };
  // The service is reset per case, so one case's fault and journal do not affect the other.
  for (const Case& c : {Case{4000ms, true}, Case{200ms, false}}) {
    sea_->reset();
    TransportConfig config = fast_config();
    config.poll_interval = 100ms;
    config.deadline_grace = c.grace;
    auto transport = make_transport(config);
    std::string session = open_session(*transport);
    // The first status request is answered only after 2 s, long past the deadline.
    sea_->script_fault(R"({"method": "GET", "path": "/statements/[^/]+$", "delay": 2.0})");
    auto params = no_wait();
    auto result = transport->execute_statement(session, "/* sea: pending=0.3 */ SELECT 1", params,
                                               Deadline{Clock::now() + 1s}, {});
    if (c.succeeds) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      expect_client_timeout(result, params.statement_id_slot->get());
    }
    EXPECT_THAT(requests("DELETE"), IsEmpty());
  }
}

// An abandoned execution stops at once, and its statement is closed once: in
// the background when its id was already known (the caller's guard cancels
// it), or cancelled and closed when the answer comes only after the abandon.
TEST_F(SeaTransportService, AbandonedExecutionStopsAtOnceAndLeavesNoStatementRunning) {
  auto transport = make_transport();
  std::string session = open_session(*transport);
  struct Case {
    const char* sql;
    // Params are copied into each case. The held case shares its slot with `held`, while no_wait()
    // makes a fresh one.
    ExecuteParams params;
    bool answered_after_the_abandon;  // else either way, as the race goes
  };
  ExecuteParams held;
  held.statement_id_slot = std::make_shared<types::sea::InflightSlot>();
  for (auto& c : {Case{"/* sea: stay_running */ SELECT 1", no_wait(), false},
                  Case{"/* sea: delay=5 */ SELECT 1", held, true}}) {
    sea_->clear_journal();
    std::stop_source stop;
    // The dropper requests stop only after the statement's POST shows in the journal, so the
    // service already has it.
    std::thread dropper([&stop] {
      // The caller lets go once the service has the statement.
      EXPECT_TRUE(eventually([] { return !requests("POST").empty(); }));
      stop.request_stop();
    });
    auto start = Clock::now();
    auto result = transport->execute_statement(session, c.sql, c.params, PollLimit{}, stop.get_token());
    auto took = Clock::now() - start;
    dropper.join();
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().code, ErrorCode::Cancelled) << c.sql;
    EXPECT_LT(took, 4s) << c.sql;  // the held answer comes after 5 s
    // The close happens off the caller's thread, so background_done() must hold before the journal
    // is counted.
    ASSERT_TRUE(background_done());
    // Cancels are POSTs to /cancel, so the POST count minus the statement's own post counts them.
    auto cancels = requests("POST").size() - 1;
    EXPECT_EQ(requests("DELETE").size(), 1u) << c.sql;
    if (c.answered_after_the_abandon) EXPECT_EQ(cancels, 1u) << c.sql;
    else EXPECT_LE(cancels, 1u) << c.sql;
  }
}

TEST_F(SeaTransportService, ReaderFactoryMissingOrFailing) {
  // The bare transport fails with InvalidArgument and sends no DELETE.
  auto bare = make_transport(fast_config(), false);
  std::string session = open_session(*bare);
  auto missing = bare->execute_statement(session, "SELECT 1", {}, PollLimit{}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(missing.error().message_text, "SeaRestTransport reader_factory not initialized");
  EXPECT_THAT(requests("DELETE"), IsEmpty());

  sea_->clear_journal();
  // A factory error passes through unchanged, and the statement is still closed once.
  factory_->failure = kernel_error::Error::data_loss().message("no reader today");
  auto transport = make_transport();
  auto failing = transport->execute_statement(session, "SELECT 1", {}, PollLimit{}, {});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message_text, "no reader today");
  EXPECT_EQ(requests("DELETE").size(), 1u);
}

// The second transport never created the session, so its first post has no version. The SET
// VARIABLE answer raises the version to 2, which it then sends and keeps.
TEST_F(SeaTransportService, SessionVersionIsSentOnceKnown) {
  auto opener = make_transport();
  std::string session = open_session(*opener);
  auto transport = make_transport();  // knows no version yet
  ASSERT_TRUE(transport->execute_statement(session, "SET VARIABLE sea_test = 1", {}, PollLimit{}, {}));
  ASSERT_TRUE(transport->execute_statement(session, "SELECT 1", {}, PollLimit{}, {}));
  auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_THAT(posts[0].body, ::testing::Not(HasSubstr("session_version")));
  EXPECT_THAT(posts[1].body, HasSubstr(R"("session_version":{"version_id":2})"));
  EXPECT_EQ(transport->session_version(), 2);
}

// Direct execution does no polling. A still-running answer comes back as Running after one
// request, and its id goes into the slot.
TEST_F(SeaTransportService, ExecuteStatementDirect) {
  auto transport = make_transport();
  std::string session = open_session(*transport);

  auto params = no_wait();
  auto running = transport->execute_statement_direct(session, "/* sea: stay_running */ SELECT 1", params, {});
  ASSERT_TRUE(running) << running.error().to_string();
  auto* still = std::get_if<DirectExecuteOutcome::Running>(&running->value);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(params.statement_id_slot->get(), still->response.statement_id);
  EXPECT_EQ(requests().size(), 1u);

  auto finished = transport->execute_statement_direct(session, "SELECT 1", {}, {});
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_TRUE(std::holds_alternative<DirectExecuteOutcome::Finished>(finished->value));

  sea_->clear_journal();
  // Direct execution still closes a failed statement before returning the SqlError.
  auto failed = transport->execute_statement_direct(session, "/* sea: fail */ SELECT 1", {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::SqlError);
  EXPECT_EQ(requests("DELETE").size(), 1u);
}

// ---------------------------------------------------------------- asynchronous statements

TEST_F(SeaTransportService, SubmitSendsNoWaitAndLeavesTheCallersParameters) {
  auto transport = make_transport();
  std::string session = open_session(*transport);
  ExecuteParams params;
  params.wait_timeout = "5s";
  params.on_wait_timeout = "CANCEL";
  params.statement_id_slot = std::make_shared<types::sea::InflightSlot>();
  auto response = transport->submit_statement(session, "/* sea: pending=0.5 */ SELECT 1", params, {});
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status.state, StatementState::Pending);
  EXPECT_FALSE(response->statement_id.empty());
  EXPECT_EQ(params.wait_timeout, "5s");
  EXPECT_EQ(params.on_wait_timeout, "CANCEL");
  EXPECT_FALSE(params.statement_id_slot->get());

  auto entries = requests();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].body, HasSubstr(R"("wait_timeout":"0s","on_wait_timeout":"CONTINUE")"));
  EXPECT_THAT(factory_->calls(), IsEmpty());
}

TEST_F(SeaTransportService, StatusAndFetchOfCompletedResults) {
  auto transport = make_transport();
  std::string session = open_session(*transport);

  auto running = transport->submit_statement(session, "/* sea: stay_running */ SELECT 1", {}, {});
  ASSERT_TRUE(running);
  sea_->clear_journal();
  // A still-running statement yields an empty optional after one status request.
  auto nothing_yet = transport->fetch_completed_result(running->statement_id, false, {});
  ASSERT_TRUE(nothing_yet) << nothing_yet.error().to_string();
  EXPECT_FALSE(*nothing_yet);
  EXPECT_EQ(requests().size(), 1u);

  auto failing = transport->submit_statement(session, "/* sea: fail message=\"no luck\" */ SELECT 1", {}, {});
  ASSERT_TRUE(failing);
  Result<ExecuteResponse> status = Err(kernel_error::Error());
  // Polls the status until it fails or reaches a terminal state.
  ASSERT_TRUE(eventually([&] {
    status = transport->statement_status(failing->statement_id, false, {});
    return !status || types::sea::is_terminal(status->status.state);
  }));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->status.state, StatementState::Failed);
  // Fetching a failed statement turns its error into SqlError with the service's message.
  auto fetched_failure = transport->fetch_completed_result(failing->statement_id, false, {});
  ASSERT_FALSE(fetched_failure);
  EXPECT_EQ(fetched_failure.error().code, ErrorCode::SqlError);
  EXPECT_EQ(fetched_failure.error().message_text, "no luck");

  sea_->clear_journal();
  auto done = transport->execute_statement_direct(session, "SELECT 42 AS answer", {}, {});
  ASSERT_TRUE(done);
  std::string id = std::get<DirectExecuteOutcome::Finished>(done->value).result.statement_id;
  // A finished statement yields a reader built for its id. Closing it is left to the caller, so no
  // DELETE is sent.
  auto fetched = transport->fetch_completed_result(id, false, {});
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->statement_id, id);
  EXPECT_EQ((*fetched)->result_format, 1);
  EXPECT_EQ(factory_->calls().back().statement_id, id);
  EXPECT_THAT(requests("DELETE"), IsEmpty());  // closing is the owner's

  auto bare = make_transport(fast_config(), false);
  // Without a factory, fetching fails even for a finished statement.
  auto unready = bare->fetch_completed_result(id, false, {});
  ASSERT_FALSE(unready);
  EXPECT_EQ(unready.error().message_text, "SeaRestTransport reader_factory not initialized");
}

TEST_F(SeaTransportService, AttachedStatusLeavesTheSessionVersionAlone) {
  auto opener = make_transport();
  std::string session = open_session(*opener);
  auto submitted = opener->submit_statement(session, "SELECT 1", {}, {});
  ASSERT_TRUE(submitted);

  auto attached = make_transport();
  // An attached status call, the second argument true, leaves the version at 0. A normal call
  // adopts the session's version 1.
  ASSERT_TRUE(attached->statement_status(submitted->statement_id, true, {}));
  EXPECT_EQ(attached->session_version(), 0);
  ASSERT_TRUE(attached->statement_status(submitted->statement_id, false, {}));
  EXPECT_EQ(attached->session_version(), 1);
}

// ---------------------------------------------------------------- cancel and close

TEST_F(SeaTransportService, CancelAndCloseRequests) {
  // Cancel is a POST to /cancel with an empty body and no Content-Type. Close is a DELETE.
  auto transport = make_transport();
  std::string session = open_session(*transport);
  auto submitted = transport->submit_statement(session, "/* sea: stay_running */ SELECT 1", {}, {});
  ASSERT_TRUE(submitted);
  const std::string id = submitted->statement_id;
  sea_->clear_journal();

  ASSERT_TRUE(transport->cancel_statement(id, {}));
  ASSERT_TRUE(transport->close_statement(id, {}));
  auto entries = requests();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].method, "POST");
  EXPECT_EQ(entries[0].path, path("/statements/" + id + "/cancel"));
  EXPECT_EQ(entries[0].body, "");
  EXPECT_FALSE(entries[0].header("Content-Type"));
  EXPECT_EQ(entries[1].method, "DELETE");
  EXPECT_EQ(entries[1].path, path("/statements/" + id));
  EXPECT_EQ(entries[1].body, "");

  // Unknown statements: both fail with NotFound; only the close warns.
  auto capture = logging::testing::capture();
  // For an unknown statement, cancel fails with NotFound silently, while close also logs a warning
  // whose error field equals the returned error's text.
  auto cancel = transport->cancel_statement("no-such-statement", {});
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().code, ErrorCode::NotFound);
  EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());
  auto close = transport->close_statement("no-such-statement", {});
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().code, ErrorCode::NotFound);
  std::vector<logging::testing::CapturedEvent> warnings;
  for (auto& event : capture.events())
    if (event.level == Level::Warn) warnings.push_back(event);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "close_statement failed after HTTP retries; surfacing to caller (Drop fallback close will run)");
  EXPECT_EQ(field_of(warnings[0], "statement_id"), "no-such-statement");
  EXPECT_EQ(field_of(warnings[0], "error"), close.error().to_string());
}

// ---------------------------------------------------------------- result chunks

TEST_F(SeaTransportService, LinkPagesWithAndWithoutRowOffset) {
  // An inline limit of 0 and 100-row chunks force link results, which here carry result_format 3.
  sea_->settings(R"({"inline_limit_bytes": 0, "chunk_rows": 100})");
  auto transport = make_transport();
  std::string session = open_session(*transport);
  auto result = transport->execute_statement(session, "SELECT * FROM sales ORDER BY id", {}, PollLimit{}, {});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->result_format, 3);
  sea_->clear_journal();

  // Worked: three links from chunk 3 give next_chunk_index 6, and 6 chunks × 100 rows give
  // next_row_offset 600.
  auto page = transport->get_result_chunks(result->statement_id, 3, 0, {});
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->links.size(), 3u);
  EXPECT_EQ(page->links[0].chunk_index, 3);
  EXPECT_EQ(page->next_chunk_index, 6);
  EXPECT_EQ(page->next_row_offset, 600);
  EXPECT_TRUE(page->has_more);

  auto with_offset = transport->get_result_chunks(result->statement_id, 3, 300, {});
  ASSERT_TRUE(with_offset) << with_offset.error().to_string();
  // At chunk 9 only one link remains, has_more is false, and both next fields are empty.
  auto last = transport->get_result_chunks(result->statement_id, 9, -4, {});
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(last->links.size(), 1u);
  EXPECT_FALSE(last->has_more);
  EXPECT_FALSE(last->next_chunk_index);
  EXPECT_FALSE(last->next_row_offset);

  // A row offset of 0 or a negative one is left out of the query; only 300 is sent.
  auto entries = requests();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, path("/statements/" + result->statement_id + "/result/chunks/3"));
  EXPECT_EQ(entries[0].query, "");
  EXPECT_EQ(entries[1].query, "row_offset=300");
  EXPECT_EQ(entries[2].query, "");
}

TEST_F(SeaTransportService, InlineChunksAlwaysCarryTheRowOffset) {
  sea_->settings(R"({"inline_limit_bytes": 0, "chunk_rows": 100})");
  TransportConfig config = fast_config();
  // With morvelkast disabled, the statement asks for INLINE results, so chunks come back as
  // attachments.
  config.morvelkast_enabled = false;
  auto transport = make_transport(config);
  std::string session = open_session(*transport);
  auto result = transport->execute_statement(session, "SELECT * FROM sales ORDER BY id", {}, PollLimit{}, {});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_THAT(requests("POST").at(0).body, HasSubstr(R"("disposition":"INLINE")"));
  sea_->clear_journal();

  // Chunk 1 at offset 100 holds 100 rows, so the next chunk is 2.
  auto chunk = transport->get_inline_chunk(result->statement_id, 1, 100, {});
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  EXPECT_EQ(chunk->chunk_index, 1);
  EXPECT_EQ(chunk->row_offset, 100);
  EXPECT_EQ(chunk->row_count, 100);
  EXPECT_EQ(chunk->next_chunk_index, 2);
  EXPECT_FALSE(chunk->data.empty());

  // A negative offset is sent as row_offset=0; inline requests always carry the parameter.
  auto first = transport->get_inline_chunk(result->statement_id, 0, -4, {});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->row_offset, 0);

  auto entries = requests();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, path("/statements/" + result->statement_id + "/result/chunks/1"));
  EXPECT_EQ(entries[0].query, "row_offset=100");
  EXPECT_EQ(entries[1].query, "row_offset=0");
}

// Each unusable chunk answer is a non-retryable DataLoss with no query_id or SQLSTATE. Its message
// must not contain the signature value or the header value.
TEST_F(SeaTransportService, ChunkAnswersThatCannotBeUsedAreDataLoss) {
  auto transport = make_transport();
  const std::string link =
      R"({"external_link": "https://storage.example/r/1?signature=SECRET", "expiration": "2030-01-01T00:00:00Z", "chunk_index": 1, "row_offset": 100, "row_count": 100, "byte_count": 10, "http_headers": {"x-local-storage-key": "SECRET"}})";
  struct Case {
    bool inline_chunk;
    std::string body;
    std::string message_start;
  };
  const Case cases[] = {
      {false, "{not json", "Failed to parse chunks response: "},
      // The parse description quotes the value too.
      {false, R"({"next_chunk_index": "https://storage.example/r?signature=SECRET"})",
       "Failed to parse chunks response: invalid type: string \"https://storage.example/r?[REDACTED]\""},
      {true, "[1, 2", "Failed to parse inline chunk response: "},
      {true, R"({"external_links": [)" + link + "]}",
       "Inline chunk 1 response missing `attachment` field — server may have ignored the INLINE disposition and "
       "returned a Morvelkast response. Body: "},
      {true, R"({"chunk_index": 1, "row_offset": 100, "attachment": "AAAA"})",
       "Inline chunk 1 response carries `attachment` but no `row_count` — cannot derive next-fetch row_offset "
       "safely. Body: "},
  };
  for (const auto& c : cases) {
    // The fault is built with the JSON writer so that bodies containing quotes and brackets are
    // escaped into the body string.
    util::json::Writer fault;
    fault.begin_object();
    fault.member("method", "GET");
    fault.member("path", "/result/chunks/");
    fault.member("status", 200);
    fault.member("body", c.body);
    fault.end_object();
    sea_->script_fault(fault.take());
    kernel_error::Error error;
    if (c.inline_chunk) {
      auto chunk = transport->get_inline_chunk("stmt-1", 1, 100, {});
      ASSERT_FALSE(chunk) << c.body;
      error = chunk.error();
    } else {
      auto page = transport->get_result_chunks("stmt-1", 1, 100, {});
      ASSERT_FALSE(page) << c.body;
      error = page.error();
    }
    EXPECT_EQ(error.code, ErrorCode::DataLoss) << c.body;
    EXPECT_FALSE(error.retryable);
    EXPECT_THAT(error.message_text, StartsWith(c.message_start));
    EXPECT_THAT(error.message_text, ::testing::Not(HasSubstr("SECRET")));
    EXPECT_FALSE(error.query_id);
    EXPECT_FALSE(error.sql_state);
  }
}

}  // namespace
