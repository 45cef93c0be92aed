// Statements against the local SEA service: parameters and query tags on the
// wire, re-execution, cancellation, client query timeouts, transactions, the
// connection test and asynchronous handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "session/session.hpp"
#include "statement/params_codec.hpp"
#include "statement/statement.hpp"
#include "statement/transactions.hpp"
#include "support/eventually.hpp"
#include "support/local_sea_suite.hpp"
#include "runtime/runtime.hpp"

namespace {

using test_support::eventually;
using namespace std::chrono_literals;
using config::AuthConfig;
using kernel_error::ErrorCode;
using session::Session;
using session::SessionBuilder;
using statement::mutable_::Statement;
using statement::spec::TypedValue;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One suite, one service; the names group the tests by topic.
class StatementService : public test_support::LocalSeaSuite {
 protected:
  // Starts one local service for the whole suite; every test shares it, and SetUp resets it rather
  // than starting a new one.
  static void SetUpTestSuite() { start_service("stmt-test"); }
  void SetUp() override {
    // A null sea_ means the suite-wide start gave no service, so the test stops here before any
    // call uses it.
    ASSERT_NE(sea_, nullptr);
    // The exact request counts the tests assert, such as one submission post, rely on each test
    // starting from this reset state.
    sea_->reset();
    // POSTs answer at once, so that executions poll.
    sea_->settings(R"j({"default_wait_s": 0})j");
  }

  // Opens a session on the local service with token auth; passing defaults overrides session
  // options, as the transactions test does to turn ignore_transactions off.
  static Session open(std::optional<config::DefaultOpts> defaults = std::nullopt) {
    SessionBuilder b;
    b.http_path(sea_->base_url(), sea_->http_path()).auth(AuthConfig::Pat{sea_->token()});
    if (defaults) b.defaults(*defaults);
    // The open runs on the suite runtime through block_on_in_runtime, so the test thread waits
    // here for its result.
    auto opened = util::runtime::block_on_in_runtime((*runtime_)->handle(), [&] { return b.open(); });
    EXPECT_TRUE(opened) << opened.error().to_string();
    return *opened;
  }

  // Keeps journal entries on the "api" server with exactly this method whose path contains
  // path_part anywhere, so "/statements" also matches paths that go on past it, such as
  // ".../<id>/cancel".
  static std::vector<test_support::JournalEntry> requests(std::string_view method, std::string_view path_part) {
    std::vector<test_support::JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.server == "api" && entry.method == method && entry.path.find(path_part) != std::string::npos)
        out.push_back(std::move(entry));
    return out;
  }
  // The service holds the statement's post for a second; the statement runs on.
  static void hold_the_post_of_a_running_statement(Statement& stmt) {
    // The service waits up to half a second on the post, and the scripted fault delays the answer
    // to posts whose path ends in "/statements" by a full second; cancel posts end in "/cancel"
    // and are not delayed.
    sea_->settings(R"({"default_wait_s": 0.5})");
    sea_->script_fault(R"j({"method": "POST", "path": "/statements$", "delay": 1.0})j");
    // The stay_running marker keeps the statement running on the service, so the late answer names
    // a statement that is still running.
    stmt.spec.sql("/* sea: stay_running */ SELECT 1");
  }

  static std::size_t count(std::string_view method, std::string_view path_part) {
    return requests(method, path_part).size();
  }
  // Substring matching would also pick up cancel posts under "/statements/<id>/cancel"; erase_if
  // keeps only paths that end in "/statements", which are submissions.
  static std::vector<test_support::JournalEntry> statement_posts() {
    auto posts = requests("POST", "/statements");
    std::erase_if(posts, [](const auto& e) { return !e.path.ends_with("/statements"); });
    return posts;
  }
};

// The value of a success, or nothing (the test fails) with the error.
template <typename T>
std::optional<T> some(Result<T> result) {
  // On failure this records a non-fatal failure with the error text and returns nullopt, so the
  // caller's ASSERT_TRUE on the optional stops the test.
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    return std::nullopt;
  }
  // The Result is taken by value and its success value is moved into the optional.
  return std::optional<T>(std::move(*result));
}

// Returns nullptr both when the read failed (the test is marked failed) and when it succeeded at
// the end of the stream, so callers check for nullptr.
std::shared_ptr<arrow::RecordBatch> first_batch(statement::executed::ExecutedStatement& executed) {
  auto batch = executed.next_batch();
  EXPECT_TRUE(batch) << batch.error().to_string();
  return batch ? *batch : nullptr;
}

// Reads the result to its end; false (the test fails) at the first failed read.
bool drain(statement::executed::ExecutedStatement& executed) {
  // Each read either fails, gives a batch and loops again, or gives a null batch, which marks the
  // end of the stream.
  while (true) {
    auto next = executed.next_batch();
    if (!next) {
      ADD_FAILURE() << next.error().to_string();
      return false;
    }
    if (!*next) return true;
  }
}

// ---------------------------------------------------------------- parameters and tags

TEST_F(StatementService, ParamWireFormsOfEveryKindRoundTrip) {
  using namespace std::chrono;
  // The wire strings below print this time of day with millisecond precision, as ".120".
  const statement::spec::DateTime when{year_month_day{year(2024), month(1), day(2)}, 3h + 4min + 5s + 120ms};
  struct Case {
    TypedValue value;
    // Holds only the "type" and "value" members; the loop below adds "ordinal" in front and wraps
    // the members in braces.
    std::string wire;  // "type","value" members
  };
  // Order matters: case i binds ordinal i+1 and comes back as result column i, which the scalar
  // checks below index by number (22 is the geography, 19 the LTZ timestamp). Unsigned kinds go to
  // the next wider signed type (UInt8 to SMALLINT, UInt32 to BIGINT). Decimal{10, 2, "1.2345"}
  // goes as DECIMAL(5,4): five digits, four after the point, so the type follows the literal text.
  // 9007199254740993 is 2^53+1, which a double cannot hold, so it has to stay exact as text.
  const std::vector<Case> cases = {
      {TypedValue{}, R"j("type":"STRING","value":null)j"},
      {TypedValue{TypedValue::Bool{true}}, R"j("type":"BOOLEAN","value":"true")j"},
      {TypedValue{TypedValue::Int8{-5}}, R"j("type":"TINYINT","value":"-5")j"},
      {TypedValue{TypedValue::Int16{300}}, R"j("type":"SMALLINT","value":"300")j"},
      {TypedValue{TypedValue::Int32{-70000}}, R"j("type":"INT","value":"-70000")j"},
      {TypedValue{TypedValue::Int64{9007199254740993}}, R"j("type":"BIGINT","value":"9007199254740993")j"},
      {TypedValue{TypedValue::UInt8{200}}, R"j("type":"SMALLINT","value":"200")j"},
      {TypedValue{TypedValue::UInt16{65535}}, R"j("type":"INT","value":"65535")j"},
      {TypedValue{TypedValue::UInt32{4294967295u}}, R"j("type":"BIGINT","value":"4294967295")j"},
      {TypedValue{TypedValue::UInt64{42}}, R"j("type":"BIGINT","value":"42")j"},
      {TypedValue{TypedValue::Float32{0.1f}}, R"j("type":"FLOAT","value":"0.1")j"},
      {TypedValue{TypedValue::Float64{1e21}}, R"j("type":"DOUBLE","value":"1000000000000000000000")j"},
      {TypedValue{TypedValue::Float64{std::nan("")}}, R"j("type":"DOUBLE","value":"NaN")j"},
      {TypedValue{TypedValue::Float64{-0.0}}, R"j("type":"DOUBLE","value":"-0")j"},
      {TypedValue{TypedValue::String{"it's"}}, R"j("type":"STRING","value":"it's")j"},
      {TypedValue{TypedValue::Decimal{10, 2, "1.2345"}}, R"j("type":"DECIMAL(5,4)","value":"1.2345")j"},
      {TypedValue{TypedValue::Date{year_month_day{year(2024), month(2), day(29)}}},
       R"j("type":"DATE","value":"2024-02-29")j"},
      {TypedValue{TypedValue::Timestamp{when}}, R"j("type":"TIMESTAMP","value":"2024-01-02 03:04:05.120")j"},
      {TypedValue{TypedValue::TimestampNtz{when}}, R"j("type":"TIMESTAMP_NTZ","value":"2024-01-02 03:04:05.120")j"},
      {TypedValue{TypedValue::TimestampLtz{when}}, R"j("type":"TIMESTAMP_LTZ","value":"2024-01-02T03:04:05.120Z")j"},
      {TypedValue{TypedValue::Interval{"1 day"}}, R"j("type":"INTERVAL","value":"1 day")j"},
      {TypedValue{TypedValue::Variant{"[1]"}}, R"j("type":"STRING","value":"[1]")j"},
      {TypedValue{TypedValue::Geography{4326, "POINT(1 2)"}}, R"j("type":"STRING","value":"POINT(1 2)")j"},
      {TypedValue{TypedValue::Geometry{std::nullopt, "POINT(0 0)"}}, R"j("type":"STRING","value":"POINT(0 0)")j"},
  };
  // The geography comes from its text form with the SRID in the type name.
  auto geography = statement::params_codec::parse_typed_value("GEOGRAPHY(4326)", "SRID=4326;POINT(1 2)");
  // Parsing EWKT "SRID=4326;POINT(1 2)" as GEOGRAPHY(4326) must equal Geography{4326, "POINT(1
  // 2)"}, so the SRID prefix is removed from the stored text.
  ASSERT_TRUE(geography);
  ASSERT_EQ(*geography, cases[22].value);

  Session session = open();
  Statement stmt(session);
  // One placeholder per case: the 24 cases give "SELECT ?" followed by 23 more ", ?".
  std::string sql = "SELECT ?";
  for (std::size_t i = 1; i < cases.size(); ++i) sql += ", ?";
  stmt.spec.sql(sql);
  // Builds the exact parameters array; the first element reads
  // {"ordinal":1,"type":"STRING","value":null}, and each later element is preceded by a comma. The
  // "{{" and "}}" are fmt's escaped braces.
  std::string expected = R"j("parameters":[)j";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Parameter ordinals start at 1, not 0.
    ASSERT_TRUE(stmt.spec.param(i + 1, cases[i].value));
    expected += fmt::format(R"j({}{{"ordinal":{},{}}})j", i ? "," : "", i + 1, cases[i].wire);
  }
  expected += "]";
  auto executed = stmt.execute();
  ASSERT_TRUE(executed) << executed.error().to_string();
  // Only the submission post is counted here; posts to cancel paths are filtered out.
  auto posts = statement_posts();
  ASSERT_EQ(posts.size(), 1u);
  // HasSubstr needs the whole array in one piece and in ordinal order.
  EXPECT_THAT(posts[0].body, HasSubstr(expected));

  auto batch = first_batch(*executed);
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->num_rows(), 1);
  // Reads row 0 of a column; ValueOrDie aborts the test binary if the read fails.
  auto scalar = [&](int column) { return batch->column(column)->GetScalar(0).ValueOrDie(); };
  // Casts any numeric scalar to float64, so FLOAT and DOUBLE columns can both be compared as
  // doubles.
  auto number = [&](int column) {
    return std::static_pointer_cast<arrow::DoubleScalar>(scalar(column)->CastTo(arrow::float64()).ValueOrDie())->value;
  };
  // Column 0 came from the empty TypedValue, which was sent as a null STRING.
  EXPECT_FALSE(scalar(0)->is_valid);
  EXPECT_EQ(scalar(1)->ToString(), "true");
  EXPECT_EQ(scalar(2)->ToString(), "-5");
  EXPECT_EQ(scalar(5)->ToString(), "9007199254740993");
  EXPECT_EQ(scalar(8)->ToString(), "4294967295");
  // The value is narrowed back to float before comparing, because 0.1f widened to double is not
  // equal to 0.1.
  EXPECT_FLOAT_EQ(static_cast<float>(number(10)), 0.1f);
  EXPECT_EQ(number(11), 1e21);
  EXPECT_TRUE(std::isnan(number(12)));
  // -0.0 == 0.0 holds under IEEE 754, so only signbit shows that the negative sign came back.
  EXPECT_EQ(number(13), 0.0);
  EXPECT_TRUE(std::signbit(number(13)));
  EXPECT_EQ(scalar(14)->ToString(), "it's");
  EXPECT_EQ(scalar(15)->ToString(), "1.2345");
  EXPECT_EQ(scalar(16)->ToString(), "2024-02-29");
  // TIMESTAMP_LTZ is the instant in UTC: 2024-01-02T03:04:05.120Z in microseconds.
  auto ltz = std::static_pointer_cast<arrow::TimestampScalar>(scalar(19));
  EXPECT_EQ(ltz->value, 1704164645120000);
  // The geography comes back as its plain text, without the SRID prefix.
  EXPECT_EQ(scalar(22)->ToString(), "POINT(1 2)");
}

TEST_F(StatementService, ParamTextErrorsAndBinarySendNothing) {
  // Each bad (type name, text) pair is matched by index to the exact message expected at the same
  // position in messages.
  const std::pair<const char*, const char*> bad[] = {
      {"INT", "4x"}, {"DOUBLE", "1e309"}, {"DECIMAL(10,2)", "1."}, {"DATE", "2024-13-01"},
      {"TIMESTAMP", "noon"}, {"GEOMETRY", "SRID=4326"}};
  const char* messages[] = {
      "invalid INT literal \"4x\": invalid digit found in string",
      "non-finite DOUBLE literal \"1e309\"",
      "invalid DECIMAL literal \"1.\"",
      "invalid DATE literal \"2024-13-01\": input is out of range",
      "invalid TIMESTAMP literal \"noon\"",
      "malformed EWKT: missing ';' after SRID prefix: \"SRID=4326\"",
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    auto parsed = statement::params_codec::parse_typed_value(bad[i].first, bad[i].second);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message_text, messages[i]);
  }
  Session session = open();
  Statement stmt(session);
  stmt.spec.sql("SELECT ?");
  // The spec accepts a Binary value at bind time; the refusal comes only when execute builds the
  // request.
  ASSERT_TRUE(stmt.spec.param(1, TypedValue{TypedValue::Binary{{1}}}));
  auto executed = stmt.execute();
  ASSERT_FALSE(executed);
  EXPECT_THAT(executed.error().message_text, HasSubstr("TypedValue::Binary cannot currently be bound"));
  // No submission post at all: the refusal happens before any request is sent.
  EXPECT_TRUE(statement_posts().empty());
}

TEST_F(StatementService, QueryTagsWrittenAndReadBackWithCommasAndColons) {
  Session session = open();
  Statement stmt(session);
  stmt.spec.sql("SELECT 1");
  // The key and value hold commas, colons and a backslash, and they must reach the wire unchanged.
  ASSERT_TRUE(stmt.spec.query_tags({{"team:a,b", "x:y,z\\"}}));
  stmt.spec.statement_conf["other"] = "not sent";
  ASSERT_TRUE(stmt.execute());
  // Tags stored once are sent again by the next execution, and a bare key has no value.
  stmt.spec.statement_conf["query_tags"] += ",bare";
  ASSERT_TRUE(stmt.execute());
  auto posts = statement_posts();
  ASSERT_EQ(posts.size(), 2u);
  // In the raw string, "\\" is JSON's escape for the single backslash at the end of the value.
  EXPECT_THAT(posts[0].body, HasSubstr(R"j("query_tags":[{"key":"team:a,b","value":"x:y,z\\"}])j"));
  EXPECT_THAT(posts[1].body,
              HasSubstr(R"j("query_tags":[{"key":"team:a,b","value":"x:y,z\\"},{"key":"bare"}])j"));
  EXPECT_THAT(posts[0].body, ::testing::Not(HasSubstr("not sent")));
}

// ---------------------------------------------------------------- executions and handles

TEST_F(StatementService, ReExecuteInvalidatesTheOldHandleAndClosesItsStatementOnce) {
  Session session = open();
  Statement stmt(session);
  stmt.spec.sql("SELECT 1 AS x");
  auto first = some(stmt.execute());
  ASSERT_TRUE(first);
  // The id is saved now because the handle is reset before the journal is counted.
  const std::string first_id = first->statement_id();
  // This second execute invalidates the first handle, as the refused cancel below shows.
  auto second = some(stmt.execute());
  ASSERT_TRUE(second);

  // An invalidated handle refuses cancel with InvalidStatementHandle and does not send a cancel
  // request.
  auto refused = first->cancel();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidStatementHandle);
  EXPECT_EQ(refused.error().message_text,
            "executed-statement handle has been invalidated by a re-execute on its parent Statement");
  auto batch = first->next_batch();  // still reads its own stream
  ASSERT_TRUE(batch);
  ASSERT_NE(*batch, nullptr);
  EXPECT_EQ((*batch)->num_rows(), 1);
  ASSERT_TRUE(first->next_batch());  // the end: would start a close, but it is claimed
  // Dropping the first handle still leaves exactly one DELETE for its statement, which the
  // re-execute already claimed.
  first.reset();

  ASSERT_TRUE(background_done());
  EXPECT_EQ(count("DELETE", "/statements/" + first_id), 1u);
  // The first statement had finished, so it is closed and never cancelled.
  EXPECT_EQ(count("POST", "/cancel"), 0u);

  // Draining the second closes it once; close afterwards sends nothing.
  const std::string second_id = second->statement_id();
  ASSERT_TRUE(drain(*second));
  ASSERT_TRUE(second->close());
  second.reset();
  // Closing the parent Statement also adds no DELETE for the drained result.
  stmt.close();
  ASSERT_TRUE(background_done());
  EXPECT_EQ(count("DELETE", "/statements/" + second_id), 1u);
}

TEST_F(StatementService, AResultThatEndsClosedIsNeverClosedAgain) {
  Session session = open();
  Statement stmt(session);
  stmt.spec.sql("SELECT 1 AS x -- sea: end_closed");
  auto executed = some(stmt.execute());
  ASSERT_TRUE(executed);
  const std::string id = executed->statement_id();
  auto batch = first_batch(*executed);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->num_rows(), 1);
  ASSERT_TRUE(drain(*executed));
  // Neither this close nor stmt.close() below sends a DELETE for a result that ended closed.
  ASSERT_TRUE(executed->close());
  executed.reset();
  stmt.close();
  ASSERT_TRUE(background_done());
  EXPECT_EQ(count("DELETE", "/statements/" + id), 0u);
}

TEST_F(StatementService, DmlCountIsSettledAndTheBatchStillDelivered) {
  Session session = open();
  Statement stmt(session);
  // The table is created first so that the INSERT has a target.
  stmt.spec.sql("CREATE TABLE t (x INT)");
  ASSERT_TRUE(stmt.execute());
  stmt.spec.sql("INSERT INTO t VALUES (1), (2), (3)");
  auto executed = stmt.execute();
  ASSERT_TRUE(executed) << executed.error().to_string();
  // The modified-row count is read from status() before any batch is read.
  EXPECT_EQ(executed->status().num_modified_rows, 3);
  auto batch = first_batch(*executed);
  ASSERT_NE(batch, nullptr);
  // The DML result is still delivered as a batch, with one num_affected_rows column holding the
  // same count.
  EXPECT_EQ(batch->schema()->field(0)->name(), "num_affected_rows");
  EXPECT_EQ(batch->column(0)->GetScalar(0).ValueOrDie()->ToString(), "3");
}

TEST_F(StatementService, SqlFailureIsReturnedAndNothingIsCancelled) {
  Session session = open();
  Statement stmt(session);
  stmt.spec.sql("SELECT * FROM no_such_table");
  auto executed = stmt.execute();
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().code, ErrorCode::SqlError);
  // A failed SQL statement still reports the query id of the statement that failed.
  ASSERT_TRUE(executed.error().query_id);
  ASSERT_TRUE(background_done());
  // A statement the service reports as failed is not cancelled.
  EXPECT_EQ(count("POST", "/cancel"), 0u);
}

TEST_F(StatementService, CancelFromAnotherThreadDuringPollingSendsOneCancel) {
  Session session = open();
  Statement stmt(session);
  // The canceller is taken before any execution, so it has no statement id until the service names
  // the statement.
  auto canceller = stmt.canceller();
  EXPECT_EQ(canceller.statement_id(), std::nullopt);
  stmt.spec.sql("/* sea: stay_running */ SELECT 1");
  std::optional<Result<statement::executed::ExecutedStatement>> outcome;
  // execute blocks on the runner thread while it polls; outcome is written there and read only
  // after join.
  std::thread runner([&] { outcome.emplace(stmt.execute()); });
  // Waits until the id is known, so the cancel goes straight to the named statement.
  ASSERT_TRUE(eventually([&] { return canceller.statement_id().has_value(); }));
  auto cancelled = canceller.cancel();
  runner.join();
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  // The outer Result means the call worked; the inner true means the cancel was sent at once
  // (compare the false in the held-post test).
  EXPECT_TRUE(*cancelled);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, ErrorCode::Cancelled);
  ASSERT_TRUE(background_done());
  auto cancels = requests("POST", "/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel is a POST to the statement's own cancel path, under the id the canceller reported.
  EXPECT_EQ(cancels[0].path, "/api/2.0/sql/statements/" + *canceller.statement_id() + "/cancel");
}

// The close after a confirmed cancel outlasts the cancel's bound: the caller is
// released, and the close is neither cut short nor sent again.
TEST_F(StatementService, TheCloseAfterACancelIsNotCutShortByTheCancelsBound) {
  Session session = open();
  Statement stmt(session);
  auto canceller = stmt.canceller();
  stmt.spec.sql("/* sea: stay_running */ SELECT 1");
  // Every DELETE under /statements/ is answered six seconds late, so the close after the cancel is
  // slow.
  sea_->script_fault(R"j({"method": "DELETE", "path": "/statements/", "delay": 6.0})j");
  std::optional<Result<statement::executed::ExecutedStatement>> outcome;
  std::thread runner([&] { outcome.emplace(stmt.execute()); });
  ASSERT_TRUE(eventually([&] { return canceller.statement_id().has_value(); }));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(canceller.cancel());
  runner.join();
  // The elapsed time is measured from the cancel to the runner's return, and must stay below seven
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s + 2s);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, ErrorCode::Cancelled);
  ASSERT_TRUE(background_done());
  // After background work settles there is exactly one DELETE, so the slow close was not sent a
  // second time.
  EXPECT_EQ(count("DELETE", "/statements/"), 1u);
}

// A cancel asked for before the service named the statement is kept and sent
// when the answer names it still running; the caller learns it was not sent at once.
TEST_F(StatementService, CancelBeforeThePostIsAnsweredIsSentWhenTheIdArrives) {
  Session session = open();
  Statement stmt(session);
  hold_the_post_of_a_running_statement(stmt);
  std::optional<Result<statement::executed::ExecutedStatement>> outcome;
  std::thread runner([&] { outcome.emplace(stmt.execute()); });
  ASSERT_TRUE(eventually([&] { return count("POST", "/statements") == 1; }));  // held by the service
  // The canceller is taken while the post is still held, so it has no statement id yet.
  auto cancelled = stmt.canceller().cancel();
  runner.join();
  ASSERT_TRUE(cancelled);
  // The inner false tells the caller that the cancel was kept back, not sent at once.
  EXPECT_FALSE(*cancelled);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, ErrorCode::Cancelled);
  // Checked straight after the join: the kept cancel was sent once the late answer named the
  // statement.
  EXPECT_EQ(count("POST", "/cancel"), 1u);
}

// Abandoned while the post is held: the call returns at once, and the
// statement the late answer names is cancelled and closed.
TEST_F(StatementService, AbandonedBeforeItsIdTheStatementIsCancelledAndClosedOnArrival) {
  Session session = open();
  Statement stmt(session);
  hold_the_post_of_a_running_statement(stmt);
  std::stop_source abandon;
  std::optional<Result<statement::executed::ExecutedStatement>> outcome;
  // The stop token lets the caller give up on execute from another thread.
  std::thread runner([&] { outcome.emplace(stmt.execute(abandon.get_token())); });
  ASSERT_TRUE(eventually([&] { return count("POST", "/statements") == 1; }));  // held by the service
  abandon.request_stop();
  runner.join();
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(count("DELETE", "/statements/"), 0u);  // returned before the answer came
  EXPECT_EQ(outcome->error().code, ErrorCode::Cancelled);
  // The DELETE arrives only after the held answer comes back, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return count("DELETE", "/statements/") == 1; }));
  EXPECT_EQ(count("POST", "/cancel"), 1u);
}

TEST_F(StatementService, AbandonedExecutionCancelsAndClosesItsOwnStatementInTheBackground) {
  Session session = open();
  Statement stmt(session);
  stmt.spec.sql("/* sea: stay_running */ SELECT 1");
  std::stop_source abandon;
  std::optional<Result<statement::executed::ExecutedStatement>> outcome;
  std::thread runner([&] { outcome.emplace(stmt.execute(abandon.get_token())); });
  // The canceller is only used here to see when the service has named the statement.
  auto canceller = stmt.canceller();
  ASSERT_TRUE(eventually([&] { return canceller.statement_id().has_value(); }));
  abandon.request_stop();
  runner.join();
  ASSERT_FALSE(*outcome);
  const std::string id = *canceller.statement_id();
  // The cancel is sent in the background after execute has returned, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return count("POST", "/statements/" + id + "/cancel") == 1; }));
  ASSERT_TRUE(background_done());
  EXPECT_EQ(count("DELETE", "/statements/" + id), 1u);
  // The caller's next steps close nothing more.
  stmt.close();
  ASSERT_TRUE(background_done());
  // The count covers every statement path, so the abandoned statement has exactly one close in
  // total.
  EXPECT_EQ(count("DELETE", "/statements/"), 1u);
}

TEST_F(StatementService, ClientQueryTimeoutEndToEnd) {
  Session session = open();
  Statement stmt(session);
  stmt.spec.sql("/* sea: stay_running */ SELECT 1");
  // The deadline is 1.5 seconds from now, and stay_running never finishes, so the deadline must
  // run out.
  auto timed_out =
      stmt.execute_with_timeout_mode(statement::timeout::Deadline{std::chrono::steady_clock::now() + 1500ms});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, ErrorCode::Timeout);
  EXPECT_EQ(timed_out.error().sql_state, "HYT00");
  // The client timeout is not retryable and carries SQL state HYT00 and the statement's id.
  EXPECT_FALSE(timed_out.error().retryable);
  ASSERT_TRUE(timed_out.error().query_id);
  const std::string id = *timed_out.error().query_id;
  EXPECT_EQ(stmt.canceller().statement_id(), id);
  // After the timeout, the statement is cancelled and closed in the background; the test polls
  // until the DELETE appears.
  ASSERT_TRUE(eventually([&] { return count("DELETE", "/statements/" + id) == 1; }));
  EXPECT_EQ(count("POST", "/statements/" + id + "/cancel"), 1u);

  // No limit at all: waits as long as the statement runs.
  stmt.spec.sql("/* sea: delay=2 */ SELECT 2");
  auto unbounded = stmt.execute_with_timeout_mode(statement::timeout::Unbounded{});
  ASSERT_TRUE(unbounded) << unbounded.error().to_string();
}

// ---------------------------------------------------------------- transactions and the connection test

TEST_F(StatementService, TransactionsAreIgnoredByDefault) {
  Session session = open();
  // With the default options, set_autocommit, commit and rollback all succeed without sending any
  // statement, and autocommit stays true.
  ASSERT_TRUE(statement::transactions::set_autocommit(session, false));
  ASSERT_TRUE(statement::transactions::commit(session));
  ASSERT_TRUE(statement::transactions::rollback(session));
  EXPECT_TRUE(session->autocommit.load());
  EXPECT_TRUE(statement_posts().empty());
}

TEST_F(StatementService, TransactionsSendTheirTextsAndKeepAutocommitOnlyAfterSuccess) {
  // ignore_transactions is turned off, so each call below sends its SQL text.
  Session session = open(config::DefaultOpts{.ignore_transactions = false});
  ASSERT_TRUE(statement::transactions::set_autocommit(session, false));
  // The session flag changes only after the SET statement succeeds.
  EXPECT_FALSE(session->autocommit.load());
  ASSERT_TRUE(statement::transactions::commit(session));
  ASSERT_TRUE(statement::transactions::rollback(session));
  // Statements containing "SET AUTOCOMMIT = TRUE" are scripted to fail on the service.
  sea_->script_statement(R"j({"sql_contains": "SET AUTOCOMMIT = TRUE", "directives": {"fail": true}})j");
  auto refused = statement::transactions::set_autocommit(session, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::SqlError);
  // The failed SET leaves the flag at its last successful value, false.
  EXPECT_FALSE(session->autocommit.load());

  std::vector<std::string> texts;
  // The submission posts come in journal order; each body's "statement" member is collected.
  for (const auto& post : statement_posts()) {
    auto body = util::json::parse(post.body);
    ASSERT_TRUE(body);
    texts.push_back(test_support::json_member(*body, "statement")->text());
  }
  // ElementsAre checks both order and count, and the failed SET is still among the posts.
  EXPECT_THAT(texts, ::testing::ElementsAre("SET AUTOCOMMIT = FALSE", "COMMIT", "ROLLBACK", "SET AUTOCOMMIT = TRUE"));
}

TEST_F(StatementService, ConnectionTestSendsSelectOneAndClosesItsStatement) {
  Session session = open();
  ASSERT_TRUE(statement::transactions::test_connection(session));
  // The 10-second limit is long enough for the connection test to pass.
  ASSERT_TRUE(statement::transactions::test_connection_with_timeout(session, 10s));
  auto posts = statement_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_THAT(posts[0].body, HasSubstr(R"j("statement":"SELECT 1")j"));
  // Each connection test closes its statement; the DELETEs come in the background, so the test
  // polls for two.
  ASSERT_TRUE(eventually([&] { return count("DELETE", "/statements/") == 2; }));
}

TEST_F(StatementService, ConnectionTestPastItsLimitCancelsItsStatement) {
  Session session = open();
  // Every statement containing "SELECT 1" is scripted to keep running, so the connection test
  // cannot finish.
  sea_->script_statement(R"j({"sql_contains": "SELECT 1", "directives": {"stay_running": true}})j");
  auto timed_out = statement::transactions::test_connection_with_timeout(session, 1500ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, ErrorCode::Timeout);
  EXPECT_FALSE(timed_out.error().retryable);
  // The limit is reported in whole seconds, rounded down: 1500 ms shows as "1 second(s)".
  EXPECT_EQ(timed_out.error().message_text, "connection test did not complete within 1 second(s)");
  EXPECT_EQ(timed_out.error().sql_state, std::nullopt);
  // Unlike a client query timeout, this error has no SQL state and no query id.
  EXPECT_EQ(timed_out.error().query_id, std::nullopt);
  // The statement left running is cancelled in the background.
  ASSERT_TRUE(eventually([&] { return count("POST", "/cancel") == 1; }));
}

// ---------------------------------------------------------------- asynchronous handles

TEST_F(StatementService, AsyncStatementSubmitStatusFetchAwaitClose) {
  Session session = open();
  Statement stmt(session);
  // The 1.5-second delay keeps the statement unfinished long enough for the early status and fetch
  // checks.
  stmt.spec.sql("/* sea: delay=1.5 */ SELECT 42 AS answer");
  auto handle = some(stmt.submit());
  ASSERT_TRUE(handle);
  const std::string id = handle->statement_id();
  auto posts = statement_posts();
  ASSERT_EQ(posts.size(), 1u);
  // wait_timeout "0s" with CONTINUE makes the service answer the submission at once while the
  // statement keeps running.
  EXPECT_THAT(posts[0].body, HasSubstr(R"j("wait_timeout":"0s")j"));
  EXPECT_THAT(posts[0].body, HasSubstr(R"j("on_wait_timeout":"CONTINUE")j"));

  auto status = handle->status();
  ASSERT_TRUE(status);
  // Either state is accepted because the test cannot control when the service moves from Pending
  // to Running.
  EXPECT_TRUE(status->kind == statement::executed_async::StatementStatus::Kind::Pending ||
              status->kind == statement::executed_async::StatementStatus::Kind::Running);
  // fetch_result refuses until the status is terminal; the regex escapes the parentheses and
  // accepts either state name.
  auto early = handle->fetch_result();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ErrorCode::InvalidArgument);
  EXPECT_THAT(early.error().message_text,
              MatchesRegex("Statement " + id +
                           " is not terminal yet \\(status: (Pending|Running)\\); call await_result\\(\\) to block "
                           "until done, or poll status\\(\\) and re-call fetch_result\\(\\) once it reports "
                           "Succeeded / Closed"));

  // await_result blocks until the statement finishes, then gives the result stream.
  auto stream = handle->await_result();
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto batch = stream->next_batch();
  ASSERT_TRUE(batch);
  ASSERT_NE(*batch, nullptr);
  EXPECT_EQ((*batch)->column(0)->GetScalar(0).ValueOrDie()->ToString(), "42");
  EXPECT_EQ(count("POST", "/cancel"), 0u);

  ASSERT_TRUE(handle->close());
  ASSERT_TRUE(handle->close());
  handle.reset();
  ASSERT_TRUE(background_done());
  EXPECT_EQ(count("DELETE", "/statements/" + id), 1u);
}

TEST_F(StatementService, AsyncStatementCancelAttachAndUnknownId) {
  Session owner = open();
  Statement stmt(owner);
  stmt.spec.sql("/* sea: stay_running */ SELECT 1");
  auto handle = some(stmt.submit());
  ASSERT_TRUE(handle);
  const std::string id = handle->statement_id();

  Session other = open();
  // Attaching by id from a different session gives a handle that does not own the statement.
  auto attached = some(statement::executed_async::attach_async_statement(other, id));
  ASSERT_TRUE(attached);
  EXPECT_FALSE(attached->owned());
  auto status = attached->status();
  ASSERT_TRUE(status);
  // The attached handle can read status, but it may not cancel.
  auto refused = attached->cancel();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(refused.error().message_text,
            "cancel() is not permitted on an attached (read-only) ExecutedAsyncStatement; the statement is owned by "
            "whoever submitted it");
  ASSERT_TRUE(attached->close());
  attached.reset();

  // Only the owning handle cancels; await_result then fails with Cancelled and the statement id.
  ASSERT_TRUE(handle->cancel());
  auto ended = handle->await_result();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(ended.error().message_text, "Statement " + id + " was cancelled");
  EXPECT_EQ(ended.error().query_id, id);
  EXPECT_EQ(count("POST", "/cancel"), 1u);
  EXPECT_EQ(count("DELETE", "/statements/"), 0u);  // the attached handle closes nothing

  // An unknown id fails with NotFound, and the id that was asked for is carried as query_id.
  auto unknown = statement::executed_async::attach_async_statement(other, "no-such-statement");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().query_id, "no-such-statement");

  // A second submission invalidates the first handle and closes its statement.
  stmt.spec.sql("SELECT 2");
  auto next = stmt.submit();
  ASSERT_TRUE(next);
  // After the second submission, the old handle fails every call with InvalidStatementHandle.
  auto invalid = handle->status();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, ErrorCode::InvalidStatementHandle);
  handle.reset();
  ASSERT_TRUE(background_done());
  // The first statement, which was cancelled but not closed by its owner, is closed exactly once
  // by the new submission.
  EXPECT_EQ(count("DELETE", "/statements/" + id), 1u);
}

}  // namespace
