/*
 * Tests to_json for the SEA request types. Keys come in a fixed order, and optional members are
 * written only when set, but then even if empty or zero. Parameters leave out an absent name or
 * ordinal but write an absent value as null, and a query tag without a value writes only its key.
 * Escaping covers only quotes, backslashes and control characters; CreateSessionRequest always
 * ends with "execution_mode":"FAST".
 */
#include <string>

#include <gtest/gtest.h>

#include "types/sea/requests.hpp"

namespace {

using types::sea::CreateSessionRequest;
using types::sea::ExecuteStatementRequest;
using types::sea::QueryTag;
using types::sea::SessionVersion;
using types::sea::StatementParameter;

// Sets only the four keys that to_json always writes.
ExecuteStatementRequest minimal_request() {
  ExecuteStatementRequest request;
  request.warehouse_id = "w1";
  request.statement = "SELECT 1";
  request.disposition = "INLINE";
  request.format = "ARROW_STREAM";
  return request;
}

TEST(SeaRequest, ExecuteWithOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(minimal_request().to_json(),
            R"({"warehouse_id":"w1","statement":"SELECT 1","disposition":"INLINE","format":"ARROW_STREAM"})");
}

TEST(SeaRequest, ExecuteWithEveryMemberInTableOrder) {
  ExecuteStatementRequest request = minimal_request();
  request.session_id = "s1";
  // The session version is written as an object holding version_id.
  request.session_version = SessionVersion{7};
  request.catalog = "main";
  request.schema = "default";
  request.disposition = "INLINE_OR_EXTERNAL_LINKS";
  request.wait_timeout = "0s";
  request.on_wait_timeout = "CONTINUE";
  request.row_limit = -5;
  request.result_compression = "LZ4_FRAME";
  // The first parameter has no ordinal and the others have no name, so those keys are left out;
  // the second parameter's absent value is written as null.
  request.parameters = {
      StatementParameter{"p", std::nullopt, "STRING", "x"},
      StatementParameter{std::nullopt, 2, "INT", std::nullopt},
      StatementParameter{std::nullopt, std::nullopt, "DATE", "2024-01-01"},
  };
  // A tag without a value writes only its key.
  request.query_tags = {QueryTag{"team", "data"}, QueryTag{"adhoc", std::nullopt}};
  EXPECT_EQ(request.to_json(),
            R"({"warehouse_id":"w1","statement":"SELECT 1","session_id":"s1","session_version":{"version_id":7},)"
            R"("catalog":"main","schema":"default","disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM",)"
            R"("wait_timeout":"0s","on_wait_timeout":"CONTINUE","row_limit":-5,"result_compression":"LZ4_FRAME",)"
            R"("parameters":[{"name":"p","type":"STRING","value":"x"},{"ordinal":2,"type":"INT","value":null},)"
            R"({"type":"DATE","value":"2024-01-01"}],"query_tags":[{"key":"team","value":"data"},{"key":"adhoc"}]})");
}

// Empty strings and a zero row limit are written, because they are present, not absent.
TEST(SeaRequest, PresentButEmptyOrZeroIsWritten) {
  ExecuteStatementRequest request = minimal_request();
  request.session_id = "";
  request.catalog = "";
  request.row_limit = 0;
  request.parameters = {StatementParameter{"", std::nullopt, "STRING", ""}};
  EXPECT_EQ(request.to_json(),
            R"({"warehouse_id":"w1","statement":"SELECT 1","session_id":"","catalog":"",)"
            R"("disposition":"INLINE","format":"ARROW_STREAM","row_limit":0,)"
            R"("parameters":[{"name":"","type":"STRING","value":""}]})");
}

TEST(SeaRequest, TextsEscapeOnlyQuotesBackslashesAndControlCharacters) {
  ExecuteStatementRequest request = minimal_request();
  request.statement = "SELECT \"a\\b\"\n\t'\x01' AS caf\xC3\xA9, '\xE6\x97\xA5' -- \x7F";
  EXPECT_EQ(request.to_json(),
            "{\"warehouse_id\":\"w1\",\"statement\":\"SELECT \\\"a\\\\b\\\"\\n\\t'\\u0001' AS caf\xC3\xA9, "
            "'\xE6\x97\xA5' -- \x7F\",\"disposition\":\"INLINE\",\"format\":\"ARROW_STREAM\"}");
}

TEST(SeaRequest, CreateSession) {
  CreateSessionRequest request;
  request.warehouse_id = "w1";
  // With only a warehouse id set, the output holds just that key and execution_mode.
  EXPECT_EQ(request.to_json(), R"({"warehouse_id":"w1","execution_mode":"FAST"})");

  request.catalog = "main";
  request.schema = "sales";
  request.session_confs = {{"ansi_mode", "true"}};
  EXPECT_EQ(request.to_json(),
            R"({"warehouse_id":"w1","catalog":"main","schema":"sales","session_confs":{"ansi_mode":"true"},)"
            R"("execution_mode":"FAST"})");
}

TEST(SeaRequest, CreateSessionWritesEveryConfigurationPair) {
  CreateSessionRequest request;
  request.warehouse_id = "w1";
  // A quote in a key and a newline in a value must be escaped inside session_confs too.
  request.session_confs = {{"a", "1"}, {"b", "2"}, {"c\"", "3\n"}};
  std::string json = request.to_json();
  // The pairs come in the map's order, whatever it is.
  EXPECT_TRUE(json.starts_with(R"({"warehouse_id":"w1","session_confs":{)")) << json;
  EXPECT_TRUE(json.ends_with(R"(},"execution_mode":"FAST"})")) << json;
  for (const char* pair : {R"("a":"1")", R"("b":"2")", R"("c\"":"3\n")"})
    EXPECT_NE(json.find(pair), std::string::npos) << pair << " in " << json;
  // Matching the length of one possible ordering shows there are no extra pairs or separators,
  // whatever order the map gives.
  EXPECT_EQ(json.size(), std::string(R"({"warehouse_id":"w1","session_confs":{"a":"1","b":"2","c\"":"3\n"},)"
                                     R"("execution_mode":"FAST"})")
                             .size());
}

}  // namespace
