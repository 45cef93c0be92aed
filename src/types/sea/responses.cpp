/*
 * Holds the compression helpers and the JSON readers for the statement response and its parts.
 * Each reader names the members it takes, then reads each one as required, optional or defaulted,
 * and passes the filled struct to finish. The manifest reader nests the schema and chunk readers,
 * and the response reader nests the manifest, status and result readers through the same FromJson
 * specializations.
 */
#include "types/sea/responses.hpp"

namespace types::sea {

std::string_view codec_name(CompressionCodec codec) {
  return codec == CompressionCodec::Lz4Frame ? "Lz4Frame" : "None";
}

CompressionCodec compression_codec(const std::optional<ResultManifest>& manifest) {
  // The match is exact and case-sensitive: "lz4_frame" gives None, and so does an absent manifest
  // or an absent result_compression, because a disengaged optional never equals the text.
  bool lz4 = manifest && manifest->result_compression == "LZ4_FRAME";
  return lz4 ? CompressionCodec::Lz4Frame : CompressionCodec::None;
}

}  // namespace types::sea

namespace util::json {

Parsed<types::sea::ColumnInfo> FromJson<types::sea::ColumnInfo>::read(const Value& value) {
  // The list names every member this reader takes, and the reads that follow match it one for one.
  RecordReader r(value, "ColumnInfo",
                 {"name", "type_name", "type_text", "position", "type_precision", "type_scale",
                  "type_interval_type"});
  types::sea::ColumnInfo column;
  column.name = r.required<std::string>("name");
  column.type_name = r.required<std::string>("type_name");
  column.type_text = r.required<std::string>("type_text");
  column.position = r.required<std::int32_t>("position");
  column.type_precision = r.optional<std::int64_t>("type_precision");
  column.type_scale = r.optional<std::int64_t>("type_scale");
  column.type_interval_type = r.optional<std::string>("type_interval_type");
  return r.finish(std::move(column));
}

Parsed<types::sea::ResultSchema> FromJson<types::sea::ResultSchema>::read(const Value& value) {
  RecordReader r(value, "ResultSchema", {"column_count", "columns"});
  types::sea::ResultSchema schema;
  schema.column_count = r.required<std::int32_t>("column_count");
  // A missing columns member yields an empty vector, and column_count is kept as sent even when
  // the two disagree.
  schema.columns = r.with_default<std::vector<types::sea::ColumnInfo>>("columns", {});
  return r.finish(std::move(schema));
}

Parsed<types::sea::ChunkInfo> FromJson<types::sea::ChunkInfo>::read(const Value& value) {
  RecordReader r(value, "ChunkInfo", {"chunk_index", "row_offset", "row_count", "byte_count"});
  types::sea::ChunkInfo chunk;
  chunk.chunk_index = r.required<std::int64_t>("chunk_index");
  chunk.row_offset = r.required<std::int64_t>("row_offset");
  chunk.row_count = r.required<std::int64_t>("row_count");
  // Here byte_count may be missing, whereas an external link must carry one.
  chunk.byte_count = r.optional<std::int64_t>("byte_count");
  return r.finish(chunk);
}

Parsed<types::sea::ResultManifest> FromJson<types::sea::ResultManifest>::read(const Value& value) {
  RecordReader r(value, "ResultManifest",
                 {"format", "schema", "total_chunk_count", "total_row_count", "total_byte_count", "truncated",
                  "chunks", "result_compression"});
  types::sea::ResultManifest manifest;
  manifest.format = r.required<std::string>("format");
  manifest.schema = r.required<types::sea::ResultSchema>("schema");
  manifest.total_chunk_count = r.optional<std::int64_t>("total_chunk_count");
  manifest.total_row_count = r.optional<std::int64_t>("total_row_count");
  manifest.total_byte_count = r.optional<std::int64_t>("total_byte_count");
  // An absent flag means the result was not truncated.
  manifest.truncated = r.with_default<bool>("truncated", false);
  // chunks stays an optional, so an absent list can be told apart from an empty one.
  manifest.chunks = r.optional<std::vector<types::sea::ChunkInfo>>("chunks");
  manifest.result_compression = r.optional<std::string>("result_compression");
  return r.finish(std::move(manifest));
}

Parsed<types::sea::StatementExecutionResponse> FromJson<types::sea::StatementExecutionResponse>::read(
    const Value& value) {
  RecordReader r(value, "StatementExecutionResponse", {"statement_id", "status", "manifest", "result"});
  types::sea::StatementExecutionResponse response;
  // An answer without an id reads as the empty string, which callers must treat as no id.
  response.statement_id = r.with_default<std::string>("statement_id", "");
  response.status = r.required<types::sea::StatementStatus>("status");
  response.manifest = r.optional<types::sea::ResultManifest>("manifest");
  response.result = r.optional<types::sea::ResultData>("result");
  return r.finish(std::move(response));
}

}  // namespace util::json
