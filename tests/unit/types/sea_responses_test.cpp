/*
 * Tests how util::json::read builds StatementExecutionResponse and its parts. It reads answers
 * recorded from a service (inline rows with an attachment, external links, a failure) and minimal
 * answers where absent or null optional members stay empty. Unknown keys are skipped at any depth,
 * and records also come as positional arrays. The tests also cover the mapping of state and codec
 * texts, and exact error messages, with line and column, for bad input. json_failure returns the
 * message of a read that must fail; carry_extended_status is checked at the end.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/sea/responses.hpp"
#include "support/json_failure.hpp"

namespace {

using test_support::json_failure;
using types::sea::CompressionCodec;
using types::sea::StatementExecutionResponse;
using types::sea::StatementState;
using types::sea::StatementStatus;

// A failed read is reported through EXPECT and a default response is returned, so the test's own
// checks then fail instead of the test stopping here.
StatementExecutionResponse read_response(std::string_view text) {
  auto result = util::json::read<StatementExecutionResponse>(text);
  EXPECT_TRUE(result) << result.error().message_text;
  return result ? std::move(*result) : StatementExecutionResponse{};
}

struct Case {
  std::string text;
  std::string message;
};

// Answers as the local SEA service gave them.
constexpr std::string_view kInlineAnswer =
    R"({"statement_id":"2f109b45-f64d-4b80-b82b-829fb3f3b92b","status":{"state":"SUCCEEDED","session_version":{"version_id":1}},)"
    R"("manifest":{"format":"ARROW_STREAM","schema":{"column_count":2,"columns":[{"name":"a","type_name":"INT","type_text":"INT","position":0},)"
    R"({"name":"b","type_name":"STRING","type_text":"STRING","position":1}]},"total_chunk_count":1,)"
    R"("chunks":[{"chunk_index":0,"row_offset":0,"row_count":1,"byte_count":403}],"total_row_count":1,"total_byte_count":403,)"
    R"("truncated":false,"result_compression":"LZ4_FRAME"},"result":{"chunk_index":0,"row_offset":0,"row_count":1,"byte_count":403,)"
    R"("attachment":"BCJNGHxAkQAAAAAAAAAYdwAAAKD/////qAAAABAAAQCwCgAMAAYABQAIAAoPAOMBBAAMAAAACAAIAAAABAYAcQAAAgAAAEASAKAAANj///8AAAEFQAATGBQAAAIAUQEAAABiEAAAAgAAYABxFAAIAAYAB1IAExBwACABAjgAERwoAHAAAAAAAAABhqO5BAAAAACOG4XaBCJNGHRAvQAAAAAFXcwCBCJNGHxAkgAAAAAAAAAKcQAAAPECAAAAYQAAAAgADAAIAAcACAABACEBIAcAsAAA/////8gAAAAUDQChAAAADAAWAAYABTAAEAwSAGEDBAAYAAAEAAICAPIICgAYAAwABAAIAAoAAABsAAAAEAAAAAEdAAECABEFBgAPAgABUAAABAAARmCOJQAAAADqdzHlBCJNGHxAfQAAAAAAAAAYPwAAABAAAQAQCAUABwIABBAABAgAExAcABMBCAAAAgAbAhAAAAIACCAAAAIACBAAAAwAEHgVALAAAAD/////AAAAABIEio0AAAAAJB2pYQ=="}})";

// One external link with its headers and next-chunk data; the manifest reports 10 chunks in total
// but lists only two.
constexpr std::string_view kLinksAnswer =
    R"({"statement_id":"0702b6a1","status":{"state":"SUCCEEDED","session_version":{"version_id":1}},)"
    R"("manifest":{"format":"ARROW_STREAM","schema":{"column_count":4,"columns":[{"name":"id","type_name":"INT","type_text":"INT","position":0},)"
    R"({"name":"region","type_name":"STRING","type_text":"STRING","position":1},)"
    R"json({"name":"amount","type_name":"DECIMAL","type_text":"DECIMAL(12,2)","position":2,"type_precision":12,"type_scale":2},)json"
    R"({"name":"sold_at","type_name":"TIMESTAMP_NTZ","type_text":"TIMESTAMP_NTZ","position":3}]},"total_chunk_count":10,)"
    R"("chunks":[{"chunk_index":0,"row_offset":0,"row_count":100,"byte_count":4272},{"chunk_index":1,"row_offset":100,"row_count":100,"byte_count":4272}],)"
    R"("total_row_count":1000,"total_byte_count":42720,"truncated":false,"result_compression":"NONE"},)"
    R"("result":{"external_links":[{"external_link":"http://127.0.0.1:36025/results/0702b6a1/0?expires=1797239596&signature=a5cd","expiration":"2026-12-14T09:13:16Z",)"
    R"("chunk_index":0,"row_offset":0,"row_count":100,"byte_count":4272,"http_headers":{"x-local-storage-key":"74a7f9ca"},"next_chunk_index":1,)"
    R"("next_chunk_internal_link":"/api/2.0/sql/statements/0702b6a1/result/chunks/1?row_offset=100"}],"next_chunk_index":1}})";

// The SQL state comes on the status, not inside the error object.
constexpr std::string_view kFailedAnswer =
    R"({"statement_id":"9166028e","status":{"state":"FAILED","error":{"error_code":"BAD_REQUEST",)"
    R"("message":"[TABLE_OR_VIEW_NOT_FOUND] Table with name nope does not exist! SQLSTATE: 42P01"},)"
    R"("sql_state":"42P01","session_version":{"version_id":1}}})";

TEST(SeaResponse, ReadsAnInlineAnswer) {
  StatementExecutionResponse r = read_response(kInlineAnswer);
  EXPECT_EQ(r.statement_id, "2f109b45-f64d-4b80-b82b-829fb3f3b92b");
  EXPECT_EQ(r.status.state, StatementState::Succeeded);
  ASSERT_TRUE(r.status.session_version);
  EXPECT_EQ(r.status.session_version->version_id, 1);
  ASSERT_TRUE(r.manifest);
  EXPECT_EQ(r.manifest->format, "ARROW_STREAM");
  EXPECT_EQ(r.manifest->schema.column_count, 2);
  ASSERT_EQ(r.manifest->schema.columns.size(), 2u);
  EXPECT_EQ(r.manifest->schema.columns[1].name, "b");
  EXPECT_EQ(r.manifest->schema.columns[1].type_name, "STRING");
  EXPECT_EQ(r.manifest->schema.columns[1].position, 1);
  ASSERT_TRUE(r.manifest->chunks);
  EXPECT_EQ(r.manifest->chunks->at(0).byte_count, 403);
  EXPECT_EQ(r.manifest->total_row_count, 1);
  EXPECT_FALSE(r.manifest->truncated);
  // The manifest text "LZ4_FRAME" maps to Lz4Frame.
  EXPECT_EQ(types::sea::compression_codec(r.manifest), CompressionCodec::Lz4Frame);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->row_count, 1);
  ASSERT_TRUE(r.result->attachment);
  // The attachment arrives as JSON text but is held as bytes; their count equals the byte_count of
  // 403.
  ASSERT_EQ(r.result->attachment->size(), 403u);
  // An LZ4 frame starts with its magic number.
  std::vector<std::uint8_t> magic(r.result->attachment->begin(), r.result->attachment->begin() + 4);
  EXPECT_EQ(magic, (std::vector<std::uint8_t>{0x04, 0x22, 0x4D, 0x18}));
  EXPECT_FALSE(r.result->external_links);
}

TEST(SeaResponse, ReadsALinksAnswer) {
  StatementExecutionResponse r = read_response(kLinksAnswer);
  ASSERT_TRUE(r.manifest);
  const auto& amount = r.manifest->schema.columns.at(2);
  EXPECT_EQ(amount.type_text, "DECIMAL(12,2)");
  EXPECT_EQ(amount.type_precision, 12);
  EXPECT_EQ(amount.type_scale, 2);
  // A key that is missing from a column reads as absent.
  EXPECT_FALSE(amount.type_interval_type);
  EXPECT_EQ(types::sea::compression_codec(r.manifest), CompressionCodec::None);
  ASSERT_TRUE(r.result && r.result->external_links);
  ASSERT_EQ(r.result->external_links->size(), 1u);
  const auto& link = r.result->external_links->front();
  EXPECT_EQ(link.external_link, "http://127.0.0.1:36025/results/0702b6a1/0?expires=1797239596&signature=a5cd");
  EXPECT_EQ(link.expiration, "2026-12-14T09:13:16Z");
  EXPECT_EQ(link.row_count, 100);
  EXPECT_EQ(link.http_headers->at("x-local-storage-key"), "74a7f9ca");
  EXPECT_EQ(link.next_chunk_index, 1);
  // next_chunk_index is read both on the link and on the result.
  EXPECT_EQ(r.result->next_chunk_index, 1);
  EXPECT_FALSE(r.result->attachment);
}

TEST(SeaResponse, ReadsAFailedAnswer) {
  StatementExecutionResponse r = read_response(kFailedAnswer);
  EXPECT_EQ(r.status.state, StatementState::Failed);
  ASSERT_TRUE(r.status.error);
  EXPECT_EQ(r.status.error->error_code, "BAD_REQUEST");
  EXPECT_EQ(r.status.error->message, "[TABLE_OR_VIEW_NOT_FOUND] Table with name nope does not exist! SQLSTATE: 42P01");
  // The error object here has no sql_state of its own; the status holds it.
  EXPECT_FALSE(r.status.error->sql_state);
  EXPECT_EQ(r.status.sql_state, "42P01");
  EXPECT_FALSE(r.manifest);
  EXPECT_FALSE(r.result);
}

TEST(SeaResponse, MinimalAndHandWrittenAnswers) {
  // Only status and its state are required; a missing statement_id reads as an empty string.
  StatementExecutionResponse running = read_response(R"({"status": {"state": "RUNNING"}})");
  EXPECT_EQ(running.statement_id, "");
  EXPECT_EQ(running.status.state, StatementState::Running);
  EXPECT_FALSE(running.manifest);
  EXPECT_FALSE(running.result);
  EXPECT_EQ(types::sea::compression_codec(running.manifest), CompressionCodec::None);

  // An empty error object gives an error with every member absent. The lowercase "lz4_frame" is
  // kept as text but maps to None, so the codec match is case-sensitive.
  StatementExecutionResponse full = read_response(R"({
    "statement_id": "s1",
    "status": {"state": "CANCELED", "error": {}, "num_modified_rows": -1, "display_message": "shown",
               "diagnostic_info": "diag", "error_details_json": "{\"a\": [1]}"},
    "manifest": {"format": "ARROW_STREAM", "schema": {"column_count": 0}, "result_compression": "lz4_frame"},
    "result": {}
  })");
  EXPECT_EQ(full.status.state, StatementState::Canceled);
  ASSERT_TRUE(full.status.error);
  EXPECT_FALSE(full.status.error->error_code || full.status.error->message || full.status.error->sql_state);
  EXPECT_EQ(full.status.num_modified_rows, -1);
  EXPECT_EQ(full.status.display_message, "shown");
  EXPECT_EQ(full.status.diagnostic_info, "diag");
  EXPECT_EQ(full.status.error_details_json, R"({"a": [1]})");
  ASSERT_TRUE(full.manifest);
  // With columns missing, the list is empty, truncated reads as false and chunks stay absent.
  EXPECT_TRUE(full.manifest->schema.columns.empty());
  EXPECT_FALSE(full.manifest->truncated);
  EXPECT_FALSE(full.manifest->chunks);
  EXPECT_EQ(full.manifest->result_compression, "lz4_frame");
  EXPECT_EQ(types::sea::compression_codec(full.manifest), CompressionCodec::None);
  ASSERT_TRUE(full.result);
  EXPECT_FALSE(full.result->chunk_index || full.result->attachment || full.result->external_links);

  // An explicit null for an optional member reads the same as leaving it out.
  StatementExecutionResponse nulls = read_response(
      R"({"status": {"state": "SUCCEEDED", "error": null, "sql_state": null, "session_version": null},)"
      R"( "manifest": null, "result": null})");
  EXPECT_FALSE(nulls.status.error || nulls.status.sql_state || nulls.status.session_version);
  EXPECT_FALSE(nulls.manifest || nulls.result);
}

TEST(SeaResponse, SkipsUnlistedKeysWithAnyContent) {
  // Unknown keys are skipped whatever they hold, and one may even appear twice, unlike a known
  // field, which fails as a duplicate.
  StatementExecutionResponse r = read_response(
      R"({"extra": {"status": 1, "deep": [[{"state": null}]]}, "status": {"state": "CLOSED", "x": [1, 2]},)"
      R"( "extra": null, "manifest": {"format": "f", "schema": {"column_count": 1, "other": {}}, "more": true}})");
  EXPECT_EQ(r.status.state, StatementState::Closed);
  EXPECT_EQ(r.manifest->schema.column_count, 1);
}

TEST(SeaResponse, AcceptsRecordsAsArrays) {
  // In array form, members come in declaration order at each level, and trailing optional members
  // may be left off: here result is missing, so it reads as absent.
  StatementExecutionResponse r =
      read_response(R"(["s1", ["FAILED", ["E1", "boom", "42000"], "42000", [5]], ["f", [1, [["a", "INT", "INT", 0]]]]])");
  EXPECT_EQ(r.statement_id, "s1");
  EXPECT_EQ(r.status.state, StatementState::Failed);
  EXPECT_EQ(r.status.error->error_code, "E1");
  EXPECT_EQ(r.status.error->sql_state, "42000");
  EXPECT_EQ(r.status.session_version->version_id, 5);
  EXPECT_EQ(r.manifest->schema.columns.at(0).name, "a");
  EXPECT_FALSE(r.result);
}

// Each state text reads back to its enum and is written out again unchanged.
TEST(SeaResponse, StateTexts) {
  const std::pair<const char*, StatementState> states[] = {
      {"PENDING", StatementState::Pending},     {"RUNNING", StatementState::Running},
      {"SUCCEEDED", StatementState::Succeeded}, {"FAILED", StatementState::Failed},
      {"CANCELED", StatementState::Canceled},   {"CLOSED", StatementState::Closed},
  };
  for (const auto& [text, state] : states) {
    auto status = util::json::read<StatementStatus>(std::string(R"({"state":")") + text + "\"}");
    ASSERT_TRUE(status) << text;
    EXPECT_EQ(status->state, state);
    EXPECT_EQ(types::sea::state_wire_text(state), text);
    // is_terminal holds for Succeeded and every state after it in the enum: Failed, Canceled and
    // Closed.
    EXPECT_EQ(types::sea::is_terminal(state), state >= StatementState::Succeeded);
  }
  // state_name and codec_name give the enum's own names, not the wire texts.
  EXPECT_EQ(types::sea::state_name(StatementState::Canceled), "Canceled");
  EXPECT_EQ(types::sea::codec_name(CompressionCodec::Lz4Frame), "Lz4Frame");
  EXPECT_EQ(types::sea::codec_name(CompressionCodec::None), "None");
}

TEST(SeaResponse, Failures) {
  // The list of accepted state texts that the unknown-variant messages quote.
  const std::string states = "one of `PENDING`, `RUNNING`, `SUCCEEDED`, `FAILED`, `CANCELED`, `CLOSED`";
  // Columns count from 1 and point just past the offending token. A state of the wrong JSON type
  // gives "expected value" instead of the variant list, and floats, even 1e3 (shown as 1000.0),
  // are rejected for i64. An integer out of range is an "invalid value", and anything after the
  // record is "trailing characters".
  const Case cases[] = {
      {R"({"statement_id": "s1"})", "missing field `status` at line 1 column 22"},
      {R"({"statement_id": null, "status": {"state": "PENDING"}})",
       "invalid type: null, expected a string at line 1 column 21"},
      {R"({"status": {"state": "running"}})", "unknown variant `running`, expected " + states + " at line 1 column 30"},
      {R"({"status": {"state": "SUCCEEDEd"}})",
       "unknown variant `SUCCEEDEd`, expected " + states + " at line 1 column 32"},
      {R"({"status": {"state": null}})", "expected value at line 1 column 22"},
      {R"({"status": {"state": 1}})", "expected value at line 1 column 22"},
      {R"({"status": {"state": ["RUNNING"]}})", "expected value at line 1 column 22"},
      {R"({"status": {}})", "missing field `state` at line 1 column 13"},
      {R"({"status": "RUNNING"})", "invalid type: string \"RUNNING\", expected struct StatementStatus at line 1 column 20"},
      {R"({"status": {"state": "RUNNING"}, "status": {"state": "RUNNING"}})",
       "duplicate field `status` at line 1 column 41"},
      {R"({"status": {"state": "RUNNING", "sql_state": "1", "sql_state": "2"}})",
       "duplicate field `sql_state` at line 1 column 61"},
      {R"({"status": {"state": "RUNNING", "num_modified_rows": 12.0}})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 57"},
      {R"({"status": {"state": "RUNNING", "num_modified_rows": "12"}})",
       "invalid type: string \"12\", expected i64 at line 1 column 57"},
      {R"({"status": {"state": "RUNNING", "num_modified_rows": 1e3}})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 56"},
      {R"({"status": {"state": "RUNNING", "num_modified_rows": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
      {R"({"status": {"state": "FAILED", "error_details_json": {"a": 1}}})",
       "invalid type: map, expected a string at line 1 column 53"},
      {R"({"status": {"state": "FAILED", "error": "boom"}})",
       "invalid type: string \"boom\", expected struct ServiceError at line 1 column 46"},
      {R"({"status": {"state": "FAILED", "error": {"message": 5}}})",
       "invalid type: integer `5`, expected a string at line 1 column 53"},
      {R"({"status": {"state": "RUNNING", "session_version": {}}})",
       "missing field `version_id` at line 1 column 53"},
      {R"({"status": {"state": "RUNNING", "session_version": {"version_id": "3"}}})",
       "invalid type: string \"3\", expected i64 at line 1 column 69"},
      {R"({"status": {"state": "RUNNING", "session_version": {"version_id": 3.0}}})",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 69"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"schema": {"column_count": 1}}})",
       "missing field `format` at line 1 column 76"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {}})", "missing field `format` at line 1 column 47"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"format": "f"}})",
       "missing field `schema` at line 1 column 60"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"format": "f", "schema": {"column_count": 1}, "truncated": null}})",
       "invalid type: null, expected a boolean at line 1 column 109"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"format": "f", "schema": {"column_count": 1, "columns": null}}})",
       "invalid type: null, expected a sequence at line 1 column 106"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"format": "f", "schema": {"column_count": 3000000000}}})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 98"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"format": "f", "schema": {"column_count": 1, "columns": [{}]}}})",
       "missing field `name` at line 1 column 105"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"format": "f", "schema": {"column_count": 1,)"
       R"( "columns": [{"name": "a", "type_name": "INT", "type_text": "INT"}]}}})",
       "missing field `position` at line 1 column 156"},
      {R"({"status": {"state": "RUNNING"}, "manifest": {"format": "f", "schema": {"column_count": 1},)"
       R"( "chunks": [{"chunk_index": 0, "row_count": 5}]}})",
       "missing field `row_offset` at line 1 column 137"},
      {R"({"status": {"state": "RUNNING"}, "result": 5})",
       "invalid type: integer `5`, expected struct ResultData at line 1 column 44"},
      {R"(["s1"])", "invalid length 1, expected struct StatementExecutionResponse with 4 elements at line 1 column 6"},
      {R"([])", "invalid length 1, expected struct StatementExecutionResponse with 4 elements at line 1 column 2"},
      {R"({"status": {"state": "RUNNING"}} {"status": {"state": "RUNNING"}})", "trailing characters at line 1 column 34"},
      {"{\"status\": {\"state\": \"RUNNING\"}}\n x", "trailing characters at line 2 column 2"},
      {"null", "invalid type: null, expected struct StatementExecutionResponse at line 1 column 4"},
  };
  // Streams the input so a mismatch names the case.
  for (const Case& c : cases) EXPECT_EQ(json_failure<StatementExecutionResponse>(c.text), c.message) << c.text;
}

// The array form of ServiceError needs all three members, though each may be null; a fourth is
// reported as trailing characters, while an empty object is accepted.
TEST(SeaResponse, ServiceErrorArrayFormNeedsAllThreeMembers) {
  auto full = util::json::read<types::sea::ServiceError>(R"(["E", null, "42000"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->error_code, "E");
  EXPECT_FALSE(full->message);
  EXPECT_EQ(full->sql_state, "42000");
  EXPECT_EQ(json_failure<types::sea::ServiceError>(R"(["E", "M"])"),
            "invalid length 2, expected struct ServiceError with 3 elements at line 1 column 10");
  EXPECT_EQ(json_failure<types::sea::ServiceError>(R"(["E", "M", "S", "X"])"), "trailing characters at line 1 column 17");
  EXPECT_TRUE(util::json::read<types::sea::ServiceError>("{}"));
}

// version_id is required, and other keys are skipped.
TEST(SeaResponse, SessionVersionSkipsOtherKeys) {
  auto version = util::json::read<types::sea::SessionVersion>(R"({"version_id": 3, "extra": true})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version_id, 3);
  EXPECT_EQ(json_failure<types::sea::SessionVersion>("{}"), "missing field `version_id` at line 1 column 2");
}

// carry_extended_status overwrites an error's display message, diagnostic info and error details
// JSON only where the status has them; the others keep their old values.
TEST(ErrorCarryExtendedStatus, OnlyPresentFieldsReplace) {
  using kernel_error::Error;
  Error e = Error::new_(kernel_error::ErrorCode::SqlError);
  e.display_message = "old display";
  e.diagnostic_info = "old diag";
  e.error_details_json = "{}";
  // A default status with only diagnostic_info set, so that one field alone should change.
  StatementStatus status;
  status.diagnostic_info = "new diag";
  Error out = kernel_error::carry_extended_status(std::move(e), status);
  EXPECT_EQ(out.display_message, "old display");
  EXPECT_EQ(out.diagnostic_info, "new diag");
  EXPECT_EQ(out.error_details_json, "{}");
}

}  // namespace
