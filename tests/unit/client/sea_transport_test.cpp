// Pieces of the SEA transport that need no service: URLs, the
// session-version maximum, the judgement of answers and the client
// deadline's error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/sea/transport.hpp"
#include "client/sea/url.hpp"
#include "reader/result_reader.hpp"

namespace {

using client::sea::SeaRestTransport;
using client::sea::StatementOutcome;
using client::transport::ExecuteResponse;
using kernel_error::ErrorCode;
using types::sea::StatementState;
using ::testing::HasSubstr;

// The three host spellings carry zero, one and three trailing slashes and must all give the same
// base, so more than a single trailing slash has to be trimmed.
TEST(SeaTransportUrl, BaseUrlDropsEveryTrailingSlash) {
  for (const char* host : {"https://h.example", "https://h.example/", "https://h.example///"})
    EXPECT_EQ(client::sea::sea_base_url(host), "https://h.example/api/2.0/sql") << host;
}

TEST(SeaTransportUrl, SegmentsArePercentEncodedAndDotSegmentsRefused) {
  // Unreserved characters (letters, digits, '-', '_', '.', '~') pass through unchanged.
  EXPECT_EQ(client::sea::url_segment("01ef-ab_c.d~"), "01ef-ab_c.d~");
  // Reserved characters and space become uppercase %XX escapes, e.g. '/' becomes %2F, '?' becomes
  // %3F and ' ' becomes %20.
  EXPECT_EQ(client::sea::url_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // Only the exact segments "", "." and ".." are refused; three dots is an ordinary name and
  // passes unchanged.
  EXPECT_EQ(client::sea::url_segment("..."), "...");
  for (const char* refused : {"", ".", ".."}) {
    auto segment = client::sea::url_segment(refused);
    // A false result means an error is held, so error() may be read on the following lines.
    ASSERT_FALSE(segment) << refused;
    EXPECT_EQ(segment.error().code, ErrorCode::InvalidArgument);
    EXPECT_THAT(segment.error().message_text, ::testing::StartsWith("Failed to build request: "));
  }
}

TEST(SeaTransportSessionVersion, OnlyEverRaisedToTheSignedMaximum) {
  struct Case {
    std::int64_t stored, reported, expected;
  };
  // The stored value only moves up: {0,-2,0} shows a negative report below the stored zero is
  // ignored, and {9,9,9} shows an equal report changes nothing.
  for (const Case& c : {Case{0, 5, 5}, Case{7, 3, 7}, Case{0, -2, 0}, Case{4, 9, 9}, Case{9, 9, 9}}) {
    std::atomic<std::int64_t> stored{c.stored};
    client::sea::raise_session_version(stored, c.reported);
    EXPECT_EQ(stored.load(), c.expected) << c.stored << " <- " << c.reported;
  }
}

TEST(SeaTransportSessionVersion, ConcurrentRaisesKeepTheLargest) {
  std::atomic<std::int64_t> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&stored, t] {
      // Thread t reports v*4+t, so no two threads ever report the same value and the largest of
      // all is 20000*4+3 = 80003, from thread 3 on its last step.
      for (std::int64_t v = 1; v <= 20000; ++v) client::sea::raise_session_version(stored, v * 4 + t);
    });
  // Joining first ensures all 80000 raises have finished before the final value is read.
  for (auto& thread : threads) thread.join();
  // A raise lost to a concurrent update could leave a value below 80003 here.
  EXPECT_EQ(stored.load(), 20000 * 4 + 3);
}

// Only the state and statement id are set; every failure test expects "stmt-1" to come back as the
// error's query_id.
ExecuteResponse answer(StatementState state) {
  ExecuteResponse response;
  response.status.state = state;
  response.statement_id = "stmt-1";
  return response;
}

// The status-level sql_state and the service error object are set independently, so the precedence
// between them can be tested.
ExecuteResponse failed(std::optional<std::string> top_sql_state, std::optional<types::sea::ServiceError> error) {
  ExecuteResponse response = answer(StatementState::Failed);
  response.status.sql_state = std::move(top_sql_state);
  response.status.error = std::move(error);
  return response;
}

kernel_error::Error failure_of(ExecuteResponse response) {
  StatementOutcome outcome = SeaRestTransport::terminal_outcome(std::move(response));
  // get_if yields null when the outcome is not the Failed alternative.
  auto* failed = std::get_if<StatementOutcome::Failed>(&outcome.value);
  EXPECT_NE(failed, nullptr);
  // On a non-Failed outcome the EXPECT above records the failure and a default Error is returned,
  // so the caller's checks still run without dereferencing null.
  return failed ? failed->error : kernel_error::Error();
}

TEST(SeaTransportOutcome, StatesSortIntoRunningTerminalAndFailed) {
  // Pending and Running both map to Running; Succeeded and Closed both map to Terminal.
  for (auto state : {StatementState::Pending, StatementState::Running})
    EXPECT_TRUE(std::holds_alternative<StatementOutcome::Running>(SeaRestTransport::terminal_outcome(answer(state)).value));
  for (auto state : {StatementState::Succeeded, StatementState::Closed})
    EXPECT_TRUE(std::holds_alternative<StatementOutcome::Terminal>(SeaRestTransport::terminal_outcome(answer(state)).value));

  // Canceled is judged as a failure with code Cancelled, a fixed message, no retry, and the
  // service's display message carried through.
  auto canceled = answer(StatementState::Canceled);
  canceled.status.display_message = "stopped by user";
  auto error = failure_of(std::move(canceled));
  EXPECT_EQ(error.code, ErrorCode::Cancelled);
  EXPECT_EQ(error.message_text, "Statement was canceled");
  EXPECT_FALSE(error.retryable);
  EXPECT_EQ(error.query_id, "stmt-1");
  EXPECT_EQ(error.display_message, "stopped by user");
}

TEST(SeaTransportOutcome, FailedStatementSqlStatePrecedence) {
  using types::sea::ServiceError;
  struct Case {
    const char* name;
    std::optional<std::string> top_sql_state;
    std::optional<ServiceError> error;
    std::string message;
    std::optional<std::string> sql_state;
  };
  // A five-character top-level sql_state wins over the "SQLSTATE: " marker in the message; "4200"
  // or "420000" is not five characters, so the marker's 22012 is used instead. The error object's
  // own sql_state is never consulted. A missing message becomes "Unknown error", but an empty
  // message is kept as it is.
  const Case cases[] = {
      {"no error object", std::nullopt, std::nullopt, "Unknown error", std::nullopt},
      {"error without message", "42000", ServiceError{"E", std::nullopt, "99999"}, "Unknown error", "42000"},
      {"top level wins over the marker", "42000", ServiceError{"E", "bad SQLSTATE: 22012", std::nullopt},
       "bad SQLSTATE: 22012", "42000"},
      {"4 bytes ignored", "4200", ServiceError{"E", "bad SQLSTATE: 22012", std::nullopt}, "bad SQLSTATE: 22012",
       "22012"},
      {"6 bytes ignored", "420000", ServiceError{"E", "bad SQLSTATE: 22012", std::nullopt}, "bad SQLSTATE: 22012",
       "22012"},
      {"error's own sql_state not consulted", std::nullopt, ServiceError{"E", "plain", "42P01"}, "plain",
       std::nullopt},
      {"empty message kept", std::nullopt, ServiceError{std::nullopt, "", std::nullopt}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto error = failure_of(failed(c.top_sql_state, c.error));
    EXPECT_EQ(error.code, ErrorCode::SqlError) << c.name;
    EXPECT_FALSE(error.retryable) << c.name;
    EXPECT_EQ(error.message_text, c.message) << c.name;
    EXPECT_EQ(error.sql_state, c.sql_state) << c.name;
    EXPECT_EQ(error.query_id, "stmt-1") << c.name;
  }
}

TEST(SeaTransportOutcome, FailedStatementCarriesErrorCodeAndExtendedStatus) {
  auto response = failed(std::nullopt, types::sea::ServiceError{"DIVIDE_BY_ZERO", "boom", std::nullopt});
  response.status.display_message = "Division by zero";
  response.status.diagnostic_info = "at line 1";
  response.status.error_details_json = R"({"k":1})";
  auto error = failure_of(std::move(response));
  EXPECT_EQ(error.error_code, "DIVIDE_BY_ZERO");
  EXPECT_EQ(error.display_message, "Division by zero");
  EXPECT_EQ(error.diagnostic_info, "at line 1");
  EXPECT_EQ(error.error_details_json, R"({"k":1})");

  // An empty error code string gives no error_code at all rather than an empty one.
  EXPECT_FALSE(failure_of(failed(std::nullopt, types::sea::ServiceError{"", "boom", std::nullopt})).error_code);
}

TEST(SeaTransportConvert, ResultDataIsCarriedAndLinksConverted) {
  types::sea::StatementExecutionResponse wire;
  wire.statement_id = "stmt-9";
  wire.status.state = StatementState::Succeeded;
  types::sea::ResultData data;
  data.chunk_index = 0;
  data.row_offset = 0;
  data.row_count = 10;
  data.byte_count = 999;
  data.next_chunk_index = 1;
  data.next_chunk_internal_link = "/next";
  data.attachment = std::vector<std::uint8_t>{1, 2, 3};
  types::sea::ExternalLink link;
  link.external_link = "https://s.example/r/0?sig=x";
  link.expiration = "2030-01-01T00:00:00Z";
  link.row_count = 10;
  data.external_links = std::vector<types::sea::ExternalLink>{link};
  wire.result = data;

  // convert_response copies the chunk position fields and the inline attachment, and turns each
  // external link into an entry whose url is the wire link's external_link.
  auto converted = SeaRestTransport::convert_response(wire);
  ASSERT_TRUE(converted) << converted.error().to_string();
  EXPECT_EQ(converted->statement_id, "stmt-9");
  ASSERT_TRUE(converted->result);
  EXPECT_EQ(converted->result->row_count, 10);
  EXPECT_EQ(converted->result->next_chunk_index, 1);
  EXPECT_EQ(converted->result->next_chunk_internal_link, "/next");
  EXPECT_EQ(converted->result->attachment, (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(converted->result->links);
  ASSERT_EQ(converted->result->links->size(), 1u);
  EXPECT_EQ(converted->result->links->front().url, link.external_link);

  wire.result->external_links->push_back(link);
  // One link whose expiration is not a timestamp like "2030-01-01T00:00:00Z" fails the whole
  // conversion with InvalidArgument, even though the first link is valid.
  wire.result->external_links->back().expiration = "tomorrow";
  auto bad = SeaRestTransport::convert_response(wire);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidArgument);
  EXPECT_THAT(bad.error().message_text, HasSubstr("Invalid expiration timestamp"));

  // Without a result block the conversion still succeeds and the converted result stays empty.
  wire.result.reset();
  auto without = SeaRestTransport::convert_response(wire);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->result);
}

}  // namespace
