/*
 * Reads result payloads from JSON, including a Base64 attachment decoded into bytes. A JSON null
 * or an empty string gives no attachment. Other strings are checked against the memory charge,
 * decoded strictly, and on refusal given a message naming the first fault found. A private
 * Attachment wrapper lets RecordReader take the attachment like any other member, and the link,
 * result, chunk and session readers all follow the same RecordReader pattern.
 */
#include "types/sea/result_data.hpp"

#include <fmt/format.h>

#include "util/encoding.hpp"

namespace types::sea {
namespace {

bool is_base64_symbol(char c) {
  // This is the standard alphabet only; '=' is handled separately by the callers.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Names what the strict decoder refused; only called after it did.
std::string base64_fault(std::string_view text) {
  // First pass: a byte outside the alphabet and '='. For "ab$d" this reports byte 0x24 at offset
  // 2.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_base64_symbol(text[i]) && text[i] != '=')
      return fmt::format("invalid Base64 byte 0x{:02x} at offset {}", static_cast<unsigned char>(text[i]), i);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // '=' may only be the last character or the one before a final '='. In "ab=c", the '=' at
    // offset 2 meets neither rule, so it is reported there.
    bool padding_end = i + 1 == text.size() || (i + 2 == text.size() && text[i + 1] == '=');
    if (text[i] == '=' && !padding_end) return fmt::format("invalid Base64 padding at offset {}", i);
  }
  // Third pass, for example "abcde", whose length is 5.
  if (text.size() % 4 != 0) return fmt::format("invalid Base64 length {}, expected a multiple of 4", text.size());
  // Once every earlier check has passed, this is the fault that remains for a refused input.
  return "invalid Base64: non-zero unused bits in the last symbol";
}

// The attachment member, so that RecordReader can take it like any other.
struct Attachment {
  // Left empty when the member was JSON null or an empty string.
  std::optional<std::vector<std::uint8_t>> bytes;
};

}  // namespace

util::json::Parsed<std::optional<std::vector<std::uint8_t>>> deserialize_base64_attachment(
    const util::json::Value& value) {
  // null is accepted as meaning no attachment, the same as an absent member.
  if (value.kind == util::json::Kind::Null) return std::nullopt;
  if (value.kind != util::json::Kind::String) return std::unexpected(util::json::invalid_type(value, "a string"));
  std::string buffer;
  auto text = util::json::string_text(value, buffer);
  if (!text) return std::unexpected(std::move(text).error());
  // An empty string also gives no bytes, not an empty vector.
  if (text->empty()) return std::nullopt;
  // The decoded size is charged before decoding: 8 symbols charge 8/4*3+32 = 38. A refused charge
  // returns here without any decoding.
  if (auto room = util::json::charge(value, text->size() / 4 * 3 + 32); !room)
    return std::unexpected(std::move(room).error());
  auto bytes = util::encoding::base64_decode(*text);
  // The decoder's own failure is replaced by the located message from base64_fault.
  if (!bytes) return std::unexpected(util::json::error_after(value, base64_fault(*text)));
  return std::move(*bytes);
}

}  // namespace types::sea

namespace util::json {

template <>
struct FromJson<types::sea::Attachment> {
  static Parsed<types::sea::Attachment> read(const Value& value) {
    auto bytes = types::sea::deserialize_base64_attachment(value);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return types::sea::Attachment{std::move(*bytes)};
  }
};

namespace {

// Both an absent member and one that is present but empty or null yield nullopt.
std::optional<std::vector<std::uint8_t>> read_attachment(RecordReader& r) {
  auto attachment = r.optional<types::sea::Attachment>("attachment");
  if (!attachment) return std::nullopt;
  return std::move(attachment->bytes);
}

}  // namespace

Parsed<types::sea::ExternalLink> FromJson<types::sea::ExternalLink>::read(const Value& value) {
  RecordReader r(value, "ExternalLink",
                 {"external_link", "expiration", "chunk_index", "row_offset", "row_count", "byte_count",
                  "http_headers", "next_chunk_index"});
  types::sea::ExternalLink link;
  // Every member except http_headers and next_chunk_index is required.
  link.external_link = r.required<std::string>("external_link");
  // The expiration is kept as text here and parsed only when the link is converted for use.
  link.expiration = r.required<std::string>("expiration");
  link.chunk_index = r.required<std::int64_t>("chunk_index");
  link.row_offset = r.required<std::int64_t>("row_offset");
  link.row_count = r.required<std::int64_t>("row_count");
  link.byte_count = r.required<std::int64_t>("byte_count");
  link.http_headers = r.optional<std::unordered_map<std::string, std::string>>("http_headers");
  link.next_chunk_index = r.optional<std::int64_t>("next_chunk_index");
  return r.finish(std::move(link));
}

Parsed<types::sea::ResultData> FromJson<types::sea::ResultData>::read(const Value& value) {
  RecordReader r(value, "ResultData",
                 {"chunk_index", "row_offset", "row_count", "byte_count", "next_chunk_index",
                  "next_chunk_internal_link", "external_links", "data_array", "attachment"});
  types::sea::ResultData data;
  // Every member is optional, because one ResultData may carry inline rows, external links or an
  // attachment.
  data.chunk_index = r.optional<std::int64_t>("chunk_index");
  data.row_offset = r.optional<std::int64_t>("row_offset");
  data.row_count = r.optional<std::int64_t>("row_count");
  data.byte_count = r.optional<std::int64_t>("byte_count");
  data.next_chunk_index = r.optional<std::int64_t>("next_chunk_index");
  data.next_chunk_internal_link = r.optional<std::string>("next_chunk_internal_link");
  data.external_links = r.optional<std::vector<types::sea::ExternalLink>>("external_links");
  data.data_array = r.optional<std::vector<std::vector<std::string>>>("data_array");
  data.attachment = read_attachment(r);
  return r.finish(std::move(data));
}

Parsed<types::sea::GetChunksResponse> FromJson<types::sea::GetChunksResponse>::read(const Value& value) {
  RecordReader r(value, "GetChunksResponse",
                 {"statement_id", "chunk_index", "row_offset", "row_count", "next_chunk_index", "external_links",
                  "attachment"});
  types::sea::GetChunksResponse chunks;
  // Like ResultData, every member is optional, including the statement id.
  chunks.statement_id = r.optional<std::string>("statement_id");
  chunks.chunk_index = r.optional<std::int64_t>("chunk_index");
  chunks.row_offset = r.optional<std::int64_t>("row_offset");
  chunks.row_count = r.optional<std::int64_t>("row_count");
  chunks.next_chunk_index = r.optional<std::int64_t>("next_chunk_index");
  chunks.external_links = r.optional<std::vector<types::sea::ExternalLink>>("external_links");
  chunks.attachment = read_attachment(r);
  return r.finish(std::move(chunks));
}

Parsed<types::sea::CreateSessionResponse> FromJson<types::sea::CreateSessionResponse>::read(const Value& value) {
  RecordReader r(value, "CreateSessionResponse", {"session_id", "session_version"});
  types::sea::CreateSessionResponse response;
  // A session answer must name its session, while its version may be absent.
  response.session_id = r.required<std::string>("session_id");
  response.session_version = r.optional<types::sea::SessionVersion>("session_version");
  return r.finish(std::move(response));
}

}  // namespace util::json
