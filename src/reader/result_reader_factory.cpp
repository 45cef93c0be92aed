/*
 * Picks the reader for a statement's answer and wraps it: create_reader calls create_inner_reader,
 * puts a RowCountCheck with the manifest's total row count around the result, then the
 * post-processor, which reads the schema. create_inner_reader tests, in order, a closed statement
 * without a manifest, a zero chunk count, external links, an inline attachment (single or
 * continued) and an internal link; otherwise the statement state decides. Per-chunk manifest row
 * counts go to the inline and link readers, and extract_schema_from_manifest types the empty
 * readers.
 */
#include "reader/result_reader_factory.hpp"

#include <algorithm>

#include <arrow/type.h>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "metadata/type_mapping.hpp"
#include "reader/inline/provider.hpp"
#include "reader/morvelkast/morvelkast_reader.hpp"
#include "reader/post_processor/result_post_processor.hpp"
#include "reader/row_count_check.hpp"
#include "reader/simple_readers.hpp"
#include "util/text.hpp"

namespace reader {

namespace {

using kernel_error::Error;
using types::sea::StatementState;

// The rows the manifest's entries announce, by chunk index (the most, should
// an index come twice).
std::map<std::int64_t, std::int64_t> manifest_chunk_rows(const std::optional<types::sea::ResultManifest>& manifest) {
  std::map<std::int64_t, std::int64_t> rows;
  // No manifest, or a manifest without a chunk list, gives an empty map.
  if (manifest && manifest->chunks)
    for (const auto& chunk : *manifest->chunks) {
      // emplace keeps the first count for a repeated index, and the max then raises it. For
      // example, entries (2, 100) and (2, 120) leave index 2 at 120.
      auto [entry, added] = rows.emplace(chunk.chunk_index, chunk.row_count);
      if (!added) entry->second = std::max(entry->second, chunk.row_count);
    }
  return rows;
}

}  // namespace

// Only this constructor sets runtime_; the protected default one leaves it empty.
ResultReaderFactory::ResultReaderFactory(util::runtime::Handle runtime, ReaderTuning tuning,
                                         std::weak_ptr<client::transport::Transport> transport,
                                         std::shared_ptr<client::http::SelvandrixHttpClient> http_client,
                                         bool complex_types_as_json, bool intervals_as_string)
    : runtime_(std::move(runtime)),
      tuning_(tuning),
      transport_(std::move(transport)),
      http_client_(std::move(http_client)),
      complex_types_as_json_(complex_types_as_json),
      intervals_as_string_(intervals_as_string) {}

ResultReaderFactory::ResultReaderFactory() = default;

ResultReaderFactory::~ResultReaderFactory() = default;

Result<std::unique_ptr<ResultReader>> ResultReaderFactory::create_reader(
    std::string_view statement_id, const client::transport::ExecuteResponse& response, std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto source, create_inner_reader(statement_id, response));
  // The check gets the manifest's total row count, or nullopt when the answer has no manifest.
  auto inner = std::make_unique<RowCountCheck>(std::move(source), response.manifest
                                                                      ? response.manifest->total_row_count
                                                                      : std::nullopt);
  // new_ reads the inner reader's schema, so this is the one blocking step. On an error the
  // readers built so far are dropped and the error is returned.
  KERNEL_ASSIGN_OR_RETURN(auto processor,
                          post_processor::ResultPostProcessor::new_(std::move(inner), response.manifest,
                                                                    complex_types_as_json_, intervals_as_string_,
                                                                    std::move(stop)));
  return std::unique_ptr<ResultReader>(std::move(processor));
}

Result<std::unique_ptr<ResultReader>> ResultReaderFactory::create_inner_reader(
    std::string_view statement_id, const client::transport::ExecuteResponse& response) const {
  const auto& manifest = response.manifest;
  const std::vector<logging::Field> fields = {{"statement_id", statement_id}};
  // Only the LZ4 frame codec turns on decompression; any other codec passes false to every reader
  // below.
  const auto codec = types::sea::compression_codec(manifest);
  bool lz4 = codec == types::sea::CompressionCodec::Lz4Frame;

  // The service dropped the result of a statement closed before it was read:
  // an empty reader would report a success that may never have happened.
  if (response.status.state == StatementState::Closed && !manifest) {
    return Err(Error::new_(kernel_error::ErrorCode::InvalidStatementHandle)
                   .format("Statement {} was closed on the service before its result was read: its result, and "
                           "whether it completed, are unknown (a data change may or may not have been made)",
                           statement_id)
                   .with_query_id(statement_id));
  }

  if (manifest) {
    logging::debug(fmt::format("Result manifest: total_chunks={}, total_rows={}, total_bytes={}, truncated={}",
                               util::text::debug_optional(manifest->total_chunk_count), util::text::debug_optional(manifest->total_row_count),
                               util::text::debug_optional(manifest->total_byte_count), manifest->truncated),
                   fields);
    // A zero chunk count wins over any result data, so links and attachments are not looked at. An
    // absent count (nullopt) does not equal 0 and falls through.
    if (manifest->total_chunk_count == 0) {
      logging::info("Manifest reports total_chunk_count=0; short-circuiting to empty reader", fields);
      return std::make_unique<EmptyReader>(extract_schema_from_manifest(manifest));
    }
  }

  if (const auto& data = response.result) {
    // An absent list and an empty list both count as zero, as do a missing and an empty
    // attachment.
    std::size_t link_count = data->links ? data->links->size() : 0;
    std::size_t attachment_bytes = data->attachment ? data->attachment->size() : 0;
    logging::debug(fmt::format("Result data present: external_links={}, inline_arrow_data={} bytes, "
                               "next_chunk_internal_link={}",
                               link_count, attachment_bytes, data->next_chunk_internal_link.has_value()),
                   fields);

    // Links take precedence when an answer carries both links and an attachment.
    if (link_count > 0) return create_external_link_reader(statement_id, *data->links, manifest, lz4);

    if (attachment_bytes > 0) {
      const auto total_chunks = manifest ? manifest->total_chunk_count : std::nullopt;
      // A single-response inline result is allowed only when the manifest gives no chunk count or
      // a count of at most 1. For example, total_chunk_count=3 without next_chunk_index fails here
      // instead of returning the first chunk alone.
      if (!data->next_chunk_index && total_chunks && *total_chunks > 1) {
        return Err(Error::data_loss().format(
            "Inline-Arrow response is missing per-chunk next_chunk_index but the manifest reports "
            "total_chunk_count={}. Likely cause: server has not rolled out the bounded SEA API per-chunk "
            "continuation field. Refusing to silently truncate a multi-chunk result.",
            *total_chunks));
      }

      if (!data->next_chunk_index) {
        const auto total_rows = manifest ? manifest->total_row_count : std::nullopt;
        logging::info(fmt::format("Using inline Arrow reader: {} bytes of Arrow IPC data", attachment_bytes), fields);
        logging::debug(fmt::format("Creating inline Arrow reader: {} bytes, compression={}, total_row_count={}",
                                   attachment_bytes, types::sea::codec_name(codec), util::text::debug_optional(total_rows)),
                       fields);
        // The chunk index defaults to 0 when absent. The response's row count and the manifest's
        // rows for that index are passed along, the latter picked out through manifest_entry_rows.
        KERNEL_ASSIGN_OR_RETURN(auto provider,
                                inline_::provider::InlineArrowProvider::new_(
                                    statement_id, *data->attachment, lz4, data->chunk_index.value_or(0),
                                    data->row_count,
                                    manifest_entry_rows(manifest_chunk_rows(manifest), data->chunk_index.value_or(0))));
        return std::make_unique<InlineArrowReader>(std::move(provider));
      }

      // A continued result must name its first chunk, or the next request's row offset is unknown.
      if (!data->chunk_index) {
        return Err(Error::data_loss().message(
            "Inline-Arrow initial response has next_chunk_index but is missing chunk_index — server contract "
            "violation"));
      }
      // These checks run in this order, so a response missing several fields reports the chunk
      // index first.
      if (!data->row_offset) {
        return Err(Error::data_loss().message(
            "Inline-Arrow initial response has next_chunk_index but is missing row_offset — server contract "
            "violation"));
      }
      if (!data->row_count) {
        return Err(Error::data_loss().message(
            "Inline-Arrow initial response has next_chunk_index but is missing row_count — cannot derive "
            "next-fetch row_offset safely"));
      }
      logging::info(fmt::format("Using inline-Arrow streaming reader: {} bytes initial chunk, next_chunk_index={}",
                                attachment_bytes, *data->next_chunk_index),
                    fields);
      // The manifest schema is only a fallback; without a manifest the provider gets nullptr.
      auto fallback = manifest ? extract_schema_from_manifest(manifest) : nullptr;
      KERNEL_ASSIGN_OR_RETURN(auto reader,
                              create_inline_streaming_reader(statement_id, *data->attachment, *data->chunk_index,
                                                             *data->row_offset, *data->row_count,
                                                             *data->next_chunk_index, lz4, std::move(fallback),
                                                             manifest_chunk_rows(manifest)));
      return std::unique_ptr<ResultReader>(std::move(reader));
    }

    // Reached only with no links and no attachment bytes; an internal link alone is refused.
    if (data->next_chunk_internal_link) {
      return Err(Error::invalid_argument().message("Morvelkast not available. Internal links not supported."));
    }
  }

  // No usable result data: the statement's state decides.
  const auto& status = response.status;
  // Also reached when the answer has no result data at all, or has data with nothing usable and no
  // internal link.
  switch (status.state) {
    case StatementState::Pending:
    case StatementState::Running:
      return Err(Error::invalid_argument().message("Statement is still executing. Poll for completion first."));
    // Closed arrives here only with a manifest, because a Closed answer without one already
    // returned an error at the top.
    case StatementState::Succeeded:
    case StatementState::Closed:
      logging::info(fmt::format("Using empty reader: no result data present for {} statement",
                                types::sea::state_name(status.state)),
                    fields);
      return std::make_unique<EmptyReader>(extract_schema_from_manifest(manifest));
    case StatementState::Failed: {
      // A pointer to the optional message, so a missing error object and a missing message both
      // print Unknown error.
      const std::optional<std::string>* message = status.error ? &status.error->message : nullptr;
      return Err(Error::internal().format("Statement failed: {}",
                                          message && *message ? std::string_view(**message) : "Unknown error"));
    }
    case StatementState::Canceled:
      return Err(Error::internal().message("Statement was canceled"));
  }
  // Covers a state value outside the enumerators handled by the switch.
  return Err(Error::internal().message("Statement state out of range"));
}

Result<std::unique_ptr<InlineStreamingReader>> ResultReaderFactory::create_inline_streaming_reader(
    std::string_view statement_id, std::vector<std::uint8_t> attachment, std::int64_t chunk_index,
    std::int64_t row_offset, std::int64_t row_count, std::int64_t next_chunk_index, bool lz4_compressed,
    std::shared_ptr<arrow::Schema> fallback_schema, std::map<std::int64_t, std::int64_t> manifest_chunk_rows) const {
  logging::debug(fmt::format(
      "Creating inline-Arrow streaming reader: stmt={}, initial_chunk={}, next_chunk=Some({}), max_in_memory={}",
      statement_id, chunk_index, next_chunk_index, tuning_.inline_max_chunks_in_memory));
  // The chunk source holds the locked transport for the task's lifetime. If the session has
  // dropped the transport, or this factory was built without a run time, no task is started.
  auto transport = transport_.lock();
  if (!transport || !runtime_) {
    return Err(Error::internal().message("Inline-Arrow streaming needs the session's transport, which is gone"));
  }
  auto source = std::make_shared<inline_::streaming::TransportChunkSource>(std::move(transport));
  KERNEL_ASSIGN_OR_RETURN(auto provider,
                          inline_::streaming::InlineStreamingProvider::new_(
                              std::move(source), std::string(statement_id), std::move(attachment), chunk_index,
                              row_offset, row_count, next_chunk_index, lz4_compressed,
                              tuning_.inline_max_chunks_in_memory, std::move(fallback_schema), *runtime_,
                              std::move(manifest_chunk_rows)));
  // The reader is given the provider's schema as it stands once new_ has succeeded.
  auto schema = provider->schema();
  return std::make_unique<InlineStreamingReader>(std::move(provider), std::move(schema));
}

Result<std::unique_ptr<ResultReader>> ResultReaderFactory::create_external_link_reader(
    std::string_view statement_id, const std::vector<types::morvelkast::MorvelkastLink>& links,
    const std::optional<types::sea::ResultManifest>& manifest, bool lz4_compressed) const {
  const std::vector<logging::Field> fields = {{"statement_id", statement_id}};
  const auto total_chunks = manifest ? manifest->total_chunk_count : std::nullopt;
  logging::info(fmt::format("Using Morvelkast reader: {} initial external links, total_chunks={}", links.size(),
                            util::text::debug_optional(total_chunks)),
                fields);
  logging::debug(fmt::format("Creating Morvelkast reader: {} initial links, prefetch_window={}, total_chunks={}",
                             links.size(), tuning_.link_prefetch_window, util::text::debug_optional(total_chunks)),
                 fields);
  // Only the run time is checked here; an expired transport is passed on as a null pointer.
  if (!runtime_) return Err(Error::internal().message(morvelkast::kTransportGone));
  return morvelkast::create_external_link_reader(*runtime_, tuning_, transport_.lock(), http_client_, statement_id,
                                                 links, total_chunks, lz4_compressed, manifest_chunk_rows(manifest));
}

std::shared_ptr<arrow::Schema> ResultReaderFactory::extract_schema_from_manifest(
    const std::optional<types::sea::ResultManifest>& manifest) {
  // Without a manifest, the empty reader reports a schema with no columns.
  if (!manifest) {
    logging::warn("No manifest available for empty result set, using empty schema");
    return arrow::schema(arrow::FieldVector{});
  }
  arrow::FieldVector fields;
  fields.reserve(manifest->schema.columns.size());
  for (const auto& column : manifest->schema.columns) {
    std::optional<std::string_view> interval;
    if (column.type_interval_type) interval = *column.type_interval_type;
    // Type text that parse_type cannot turn into a type leaves the column as Utf8. The interval
    // kind is passed only when the manifest has one.
    auto type = metadata::type_mapping::parse_type(column.type_text, interval, 0);
    // Every field is nullable whatever the manifest says, and fields follow list order rather than
    // the columns' position values.
    fields.push_back(arrow::field(column.name, type ? std::move(type) : arrow::utf8(), /*nullable=*/true));
  }
  return arrow::schema(std::move(fields));
}

}  // namespace reader
