#pragma once
// Result data, chunk pages and new sessions as the service sends them.
// Whole bodies are read with util::json::read<T>.
//
// Inline attachments are decoded once, strictly, into a byte vector; a
// reader can hand it to Arrow without a copy (arrow::Buffer::FromVector).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/sea/statement_status.hpp"
#include "util/json/reader.hpp"

namespace types::sea {

// One presigned link to a result chunk in cloud storage.
struct ExternalLink {
  std::string external_link;
  std::string expiration;  // RFC 3339 text; parsed when the link is converted
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  std::int64_t byte_count = 0;
  std::optional<std::unordered_map<std::string, std::string>> http_headers;
  std::optional<std::int64_t> next_chunk_index;
};

// One chunk of a statement's result, inline or as links.
struct ResultData {
  std::optional<std::int64_t> chunk_index;
  std::optional<std::int64_t> row_offset;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> byte_count;
  std::optional<std::int64_t> next_chunk_index;
  std::optional<std::string> next_chunk_internal_link;
  std::optional<std::vector<ExternalLink>> external_links;
  std::optional<std::vector<std::vector<std::string>>> data_array;
  std::optional<std::vector<std::uint8_t>> attachment;  // decoded Arrow IPC bytes
};

// The answer to a request for a further chunk of a result.
struct GetChunksResponse {
  std::optional<std::string> statement_id;
  std::optional<std::int64_t> chunk_index;
  std::optional<std::int64_t> row_offset;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> next_chunk_index;
  std::optional<std::vector<ExternalLink>> external_links;
  std::optional<std::vector<std::uint8_t>> attachment;
};

// The answer to opening a server session.
struct CreateSessionResponse {
  std::string session_id;
  std::optional<SessionVersion> session_version;
};

// The value of an "attachment" key: null or "" is absent; any other string
// must be canonical standard Base64 (padding required, no white space).
util::json::Parsed<std::optional<std::vector<std::uint8_t>>> deserialize_base64_attachment(
    const util::json::Value& value);

}  // namespace types::sea

template <>
struct util::json::FromJson<types::sea::ExternalLink> {
  static Parsed<types::sea::ExternalLink> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::ResultData> {
  static Parsed<types::sea::ResultData> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::GetChunksResponse> {
  static Parsed<types::sea::GetChunksResponse> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::CreateSessionResponse> {
  static Parsed<types::sea::CreateSessionResponse> read(const Value& value);
};
