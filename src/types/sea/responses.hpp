#pragma once
// The statement response: the one answer to executing, submitting and
// reading the status of a statement. Read whole bodies with
// util::json::read<StatementExecutionResponse>(body).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/sea/result_data.hpp"
#include "types/sea/statement_status.hpp"
#include "util/json/reader.hpp"

namespace types::sea {

struct ColumnInfo {
  std::string name;
  std::string type_name;
  std::string type_text;
  std::int32_t position = 0;
  std::optional<std::int64_t> type_precision;
  std::optional<std::int64_t> type_scale;
  std::optional<std::string> type_interval_type;
};

struct ResultSchema {
  std::int32_t column_count = 0;  // as stated; not checked against columns
  std::vector<ColumnInfo> columns;
};

struct ChunkInfo {
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  std::optional<std::int64_t> byte_count;
};

struct ResultManifest {
  std::string format;
  ResultSchema schema;
  std::optional<std::int64_t> total_chunk_count;
  std::optional<std::int64_t> total_row_count;
  std::optional<std::int64_t> total_byte_count;
  bool truncated = false;
  std::optional<std::vector<ChunkInfo>> chunks;
  std::optional<std::string> result_compression;  // held as received
};

struct StatementExecutionResponse {
  std::string statement_id;  // empty when the answer names none
  StatementStatus status;
  std::optional<ResultManifest> manifest;
  std::optional<ResultData> result;
};

// How every chunk of a result is compressed.
enum class CompressionCodec : std::uint8_t { None, Lz4Frame };

// "None" or "Lz4Frame", for log events.
std::string_view codec_name(CompressionCodec codec);

// Lz4Frame exactly when the manifest's "result_compression" is "LZ4_FRAME".
CompressionCodec compression_codec(const std::optional<ResultManifest>& manifest);

}  // namespace types::sea

template <>
struct util::json::FromJson<types::sea::ColumnInfo> {
  static Parsed<types::sea::ColumnInfo> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::ResultSchema> {
  static Parsed<types::sea::ResultSchema> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::ChunkInfo> {
  static Parsed<types::sea::ChunkInfo> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::ResultManifest> {
  static Parsed<types::sea::ResultManifest> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::StatementExecutionResponse> {
  static Parsed<types::sea::StatementExecutionResponse> read(const Value& value);
};
