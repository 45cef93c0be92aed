/*
 * Checks how util::json::read turns JSON text into the SEA response types, both for the shapes it
 * accepts and for the exact message of each refusal. Successful reads go through read_ok. Refusals
 * go through json_failure, which returns the reader's message text, and each message ends with the
 * line and column where reading stopped. ResultData's members are exercised alone, and the
 * attachment is also read inside GetChunksResponse and StatementExecutionResponse, so the same
 * decoder's messages appear in each of them. The Base64 attachment decoder is also driven
 * directly, and under a memory limit passed as read's second argument.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/sea/responses.hpp"
#include "types/sea/result_data.hpp"
#include "support/json_failure.hpp"

namespace {

using test_support::json_failure;
using types::sea::CreateSessionResponse;
using types::sea::GetChunksResponse;
using types::sea::ResultData;
using types::sea::StatementExecutionResponse;

// Records a failure with the input and the reader's message, then returns a default T, so the
// remaining expectations still run instead of dereferencing an empty result.
template <typename T>
T read_ok(std::string_view text) {
  auto result = util::json::read<T>(text);
  EXPECT_TRUE(result) << text << ": " << result.error().message_text;
  return result ? std::move(*result) : T{};
}

// A "result" member inside an otherwise minimal statement response.
std::string with_result(std::string_view result) {
  // The prefix is 41 characters, so any column reported inside the result is shifted by 41 in the
  // wrapped text.
  return std::string(R"({"status":{"state":"SUCCEEDED"},"result":)") + std::string(result) + "}";
}

// One input and the complete message json_failure is expected to return for it.
struct Case {
  std::string text;
  std::string message;
};

// A link with all six members ExternalLink requires and neither optional one, reused wherever a
// valid link is needed.
constexpr std::string_view kLink = R"({"external_link":"https://h/c0?sig=x","expiration":"2030-01-01T00:00:00Z",)"
                                   R"("chunk_index":0,"row_offset":0,"row_count":10,"byte_count":99})";

// No ResultData member is required, so an empty object reads successfully and each optional stays
// empty.
TEST(SeaResultData, EmptyObjectHasEveryFieldAbsent) {
  ResultData data = read_ok<ResultData>("{}");
  EXPECT_FALSE(data.chunk_index || data.row_offset || data.row_count || data.byte_count || data.next_chunk_index);
  EXPECT_FALSE(data.next_chunk_internal_link || data.external_links || data.data_array || data.attachment);
}

TEST(SeaResultData, ReadsEveryMember) {
  // A row_count of -1 is kept as given, so these integer fields are signed and not range-checked
  // here. "AAEC/w==" is four symbols with two padding characters and gives the four bytes expected
  // below.
  ResultData data = read_ok<ResultData>(
      std::string(R"({"chunk_index":2,"row_offset":200,"row_count":-1,"byte_count":7,"next_chunk_index":3,)"
                  R"("next_chunk_internal_link":"/next","external_links":[)") +
      std::string(kLink) + R"(],"data_array":[["1","a"],[]],"attachment":"AAEC/w=="})");
  EXPECT_EQ(data.chunk_index, 2);
  EXPECT_EQ(data.row_offset, 200);
  EXPECT_EQ(data.row_count, -1);
  EXPECT_EQ(data.byte_count, 7);
  EXPECT_EQ(data.next_chunk_index, 3);
  EXPECT_EQ(data.next_chunk_internal_link, "/next");
  ASSERT_TRUE(data.external_links);
  ASSERT_EQ(data.external_links->size(), 1u);
  // kLink carries neither optional member, so both stay absent rather than taking a default.
  EXPECT_FALSE(data.external_links->front().http_headers);
  EXPECT_FALSE(data.external_links->front().next_chunk_index);
  // An empty inner array is kept as an empty row, not dropped.
  EXPECT_EQ(data.data_array, (std::vector<std::vector<std::string>>{{"1", "a"}, {}}));
  EXPECT_EQ(data.attachment, (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0xFF}));
}

TEST(SeaResultData, EmptyOrNullAttachmentIsAbsentAndLinksMayBeEmpty) {
  // An empty attachment string and null both read as absent rather than as an empty byte vector. A
  // null link list is absent too, whereas the empty list below is present but empty.
  for (const char* text : {R"({"attachment":""})", R"({"attachment":null})", R"({"external_links":null})"}) {
    ResultData data = read_ok<ResultData>(text);
    EXPECT_FALSE(data.attachment) << text;
    EXPECT_FALSE(data.external_links) << text;
  }
  ResultData empty_links = read_ok<ResultData>(R"({"external_links":[]})");
  ASSERT_TRUE(empty_links.external_links);
  EXPECT_TRUE(empty_links.external_links->empty());
}

TEST(SeaResultData, AttachmentsAreStrictBase64) {
  // Offsets count characters of the decoded string, while columns count characters of the raw
  // JSON. The escape \n is two raw characters, so offset 4 sits at column 26, just past the
  // closing quote. "AAF=" fails because, with one pad, the last symbol has two unused low bits and
  // F sets one of them.
  const Case cases[] = {
      {R"({"attachment":"AAE"})", "invalid Base64 length 3, expected a multiple of 4 at line 1 column 19"},
      {R"({"attachment":"AAEC\nAAEC"})", "invalid Base64 byte 0x0a at offset 4 at line 1 column 26"},
      {R"({"attachment":"AAEC AAE="})", "invalid Base64 byte 0x20 at offset 4 at line 1 column 25"},
      {R"({"attachment":"AA-_"})", "invalid Base64 byte 0x2d at offset 2 at line 1 column 20"},
      {R"({"attachment":"AA=A"})", "invalid Base64 padding at offset 2 at line 1 column 20"},
      {R"({"attachment":"A==="})", "invalid Base64 padding at offset 1 at line 1 column 20"},
      {R"({"attachment":"AAF="})", "invalid Base64: non-zero unused bits in the last symbol at line 1 column 20"},
      {R"({"attachment":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"attachment":["AAEC"]})", "invalid type: sequence, expected a string at line 1 column 14"},
  };
  // GetChunksResponse shares the attachment member and must give the same messages, columns
  // included.
  for (const Case& c : cases) {
    EXPECT_EQ(json_failure<ResultData>(c.text), c.message) << c.text;
    EXPECT_EQ(json_failure<GetChunksResponse>(c.text), c.message) << c.text;
  }
  // A bad attachment fails the whole statement response.
  EXPECT_EQ(json_failure<StatementExecutionResponse>(with_result(R"({"attachment":"AAE"})")),
            "invalid Base64 length 3, expected a multiple of 4 at line 1 column 60");
}

TEST(SeaResultData, ExternalLinkFailures) {
  // A missing field is reported at the closing brace of the object that lacks it, which is why the
  // second link's missing byte_count points past the valid kLink entry. A float such as 12.0 is
  // refused for an integer member even when its value is whole, and a repeated key is refused
  // rather than overwriting the first.
  const Case cases[] = {
      {R"({"external_links":[{}]})", "missing field `external_link` at line 1 column 21"},
      {R"({"external_links":[{"external_link":"u","chunk_index":0}]})",
       "missing field `expiration` at line 1 column 56"},
      {std::string(R"({"external_links":[)") + std::string(kLink) +
           R"(,{"external_link":"u","expiration":"e","chunk_index":1,"row_offset":10,"row_count":10}]})",
       "missing field `byte_count` at line 1 column 241"},
      {R"({"external_links":[{"external_link":"u","expiration":"e","chunk_index":0,"row_offset":0,"row_count":12.0,"byte_count":1}]})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 104"},
      {R"({"external_links":[{"external_link":"u","expiration":"e","chunk_index":0,"row_offset":0,"row_count":1,"byte_count":1,"http_headers":{"h":5}}]})",
       "invalid type: integer `5`, expected a string at line 1 column 138"},
      {R"({"external_links":[{"external_link":"u","external_link":"v"}]})",
       "duplicate field `external_link` at line 1 column 55"},
      {R"({"external_links":["u"]})", "invalid type: string \"u\", expected struct ExternalLink at line 1 column 22"},
      {R"({"external_links":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"data_array":[["a",null]]})", "invalid type: null, expected a string at line 1 column 24"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<ResultData>(c.text), c.message) << c.text;
}

// ExternalLink also reads from an array whose elements follow the member order. Unknown object
// members such as "unknown" are skipped, and a null next_chunk_index reads as absent.
TEST(SeaResultData, LinkHeadersAndArrayForm) {
  auto read_link = [](std::string_view text) { return read_ok<types::sea::ExternalLink>(text); };
  auto link = read_link(R"({"external_link":"u","expiration":"e","chunk_index":1,"row_offset":2,"row_count":3,)"
                        R"("byte_count":4,"http_headers":{"a":"1","b":"2"},"next_chunk_index":null,"unknown":[1]})");
  EXPECT_EQ(link.http_headers, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(link.next_chunk_index);
  // Seven elements are accepted, with the last optional member left absent. Five elements, short
  // of required members, are refused with the full count of eight in the message.
  EXPECT_FALSE(read_link(R"(["u","e",1,2,3,4,null])").http_headers);
  EXPECT_EQ(read_link(R"(["u","e",1,2,3,4,{},9])").next_chunk_index, 9);
  EXPECT_EQ(json_failure<types::sea::ExternalLink>(R"(["u","e",1,2,3])"),
            "invalid length 5, expected struct ExternalLink with 8 elements at line 1 column 15");
}

TEST(SeaChunks, ReadsAChunkPage) {
  // As the local SEA service gave it.
  GetChunksResponse page = read_ok<GetChunksResponse>(
      R"({"external_links":[{"external_link":"http://127.0.0.1:36025/results/0702b6a1/2?expires=1797239596&signature=c063",)"
      R"("expiration":"2026-12-14T09:13:16Z","chunk_index":2,"row_offset":200,"row_count":100,"byte_count":4272,)"
      R"("http_headers":{"x-local-storage-key":"ff8e8146"},"next_chunk_index":3,)"
      R"("next_chunk_internal_link":"/api/2.0/sql/statements/0702b6a1/result/chunks/3?row_offset=300"}],"next_chunk_index":4})");
  ASSERT_TRUE(page.external_links);
  EXPECT_EQ(page.external_links->at(0).chunk_index, 2);
  // The page's own next_chunk_index (4) and its link's (3) are read into separate fields.
  EXPECT_EQ(page.next_chunk_index, 4);
  EXPECT_FALSE(page.statement_id || page.chunk_index || page.attachment);

  // byte_count, data_array and next_chunk_internal_link hold values of the wrong type, yet the
  // read succeeds, so GetChunksResponse skips those members without checking them.
  GetChunksResponse inline_chunk = read_ok<GetChunksResponse>(
      R"({"statement_id":"s","chunk_index":1,"row_offset":5,"row_count":0,"attachment":"AA==",)"
      R"("byte_count":"not read","data_array":{"not":"read"},"next_chunk_internal_link":7})");
  EXPECT_EQ(inline_chunk.statement_id, "s");
  EXPECT_EQ(inline_chunk.chunk_index, 1);
  EXPECT_EQ(inline_chunk.row_offset, 5);
  EXPECT_EQ(inline_chunk.row_count, 0);
  // "AA==" is a single byte with all bits zero.
  EXPECT_EQ(inline_chunk.attachment, std::vector<std::uint8_t>{0});
  EXPECT_FALSE(inline_chunk.next_chunk_index);

  EXPECT_EQ(json_failure<GetChunksResponse>(R"({"row_count":12.5})"),
            "invalid type: floating point `12.5`, expected i64 at line 1 column 17");
  // Anything after the top-level value is refused; column 4 points at the stray "[" after "{} ".
  EXPECT_EQ(json_failure<GetChunksResponse>(R"({} [])"), "trailing characters at line 1 column 4");
  EXPECT_EQ(json_failure<GetChunksResponse>("true"),
            "invalid type: boolean `true`, expected struct GetChunksResponse at line 1 column 4");
}

TEST(SeaSession, ReadsTheAnswerToOpeningASession) {
  auto with_version = read_ok<CreateSessionResponse>(
      R"({"session_id":"c2c6849b-9e9b-4e27-88c2-9f69f9e2988a","session_version":{"version_id":1}})");
  EXPECT_EQ(with_version.session_id, "c2c6849b-9e9b-4e27-88c2-9f69f9e2988a");
  ASSERT_TRUE(with_version.session_version);
  EXPECT_EQ(with_version.session_version->version_id, 1);

  auto without = read_ok<CreateSessionResponse>(R"({"session_id": "s1"})");
  EXPECT_FALSE(without.session_version);
  // CreateSessionResponse also reads from a two-element array, where a null second element leaves
  // session_version absent.
  EXPECT_FALSE(read_ok<CreateSessionResponse>(R"(["s1", null])").session_version);

  // version_id is required inside session_version, and session_id is required and may not be null.
  // The empty-array message names the two elements the array form expects.
  const Case cases[] = {
      {R"({"session_id": "s1", "session_version": {}})", "missing field `version_id` at line 1 column 42"},
      {R"({"session_version": {"version_id": 3}})", "missing field `session_id` at line 1 column 38"},
      {R"({"session_id": null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"session_id": "s1"} x)", "trailing characters at line 1 column 22"},
      {R"([])", "invalid length 0, expected struct CreateSessionResponse with 2 elements at line 1 column 2"},
      {R"({"session_id": "s1", "session_version": 1})",
       "invalid type: integer `1`, expected struct SessionVersion at line 1 column 41"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_failure<CreateSessionResponse>(c.text), c.message) << c.text;
}

TEST(SeaResultData, AttachmentsAreDecodedWithinTheReadingsMemory) {
  // Symbols written as JSON escapes decode like any other.
  auto escaped = read_ok<ResultData>(R"({"attachment":"AAEC\/w\u003d\u003D"})");
  EXPECT_EQ(escaped.attachment, (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0xFF}));

  // The decoded bytes (3 for every 4 symbols) are counted before they are taken.
  const std::string text = R"({"attachment":")" + std::string(std::size_t{1} << 20, 'A') + R"("})";
  // A million 'A' symbols, 1 << 20, decode to 3 << 18 = 786432 bytes. A limit 64 bytes above that
  // is met, while 1 << 19 = 524288 is below it, so the second read fails with ResourceExhausted.
  auto read = util::json::read<ResultData>(text, (std::size_t{3} << 18) + 64);
  ASSERT_TRUE(read) << read.error().message_text;
  EXPECT_EQ(read->attachment->size(), std::size_t{3} << 18);
  auto refused = util::json::read<ResultData>(text, std::size_t{1} << 19);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kernel_error::ErrorCode::ResourceExhausted);
}

TEST(SeaResultData, Base64AttachmentOnItsOwn) {
  auto value = util::json::parse(R"("aGVsbG8=")");
  ASSERT_TRUE(value);
  // The result is tested at two levels before use: first for success of decoding, then for
  // presence of bytes.
  auto bytes = types::sea::deserialize_base64_attachment(*value);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "hello");
}

}  // namespace
