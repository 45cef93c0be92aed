#pragma once
// Makes the reader that streams a finished statement's result. One per
// session, installed once in the session's transport through the session's
// adapter (session::TransportReaderFactory):
//
//   auto factory = std::make_shared<reader::ResultReaderFactory>(
//       handle, reader::ReaderTuning::from_result_config(result_config), transport, http_client,
//       result_config.complex_types_as_json, result_config.intervals_as_string);
//   transport->set_reader_factory(std::make_shared<session::TransportReaderFactory>(factory), handle);
//
// Test doubles derive from it and override create_reader.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "client/transport/records.hpp"
#include "reader/inline/streaming.hpp"
#include "reader/reader_tuning.hpp"
#include "reader/result_reader_fwd.hpp"
#include "types/sea/responses.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace client::http { class SelvandrixHttpClient; }
namespace client::transport { class Transport; }

namespace reader {

class ResultReaderFactory {
 public:
  // The transport keeps its factory for the session's lifetime, so the
  // factory refers to the transport weakly; `runtime` runs the prefetch tasks.
  ResultReaderFactory(util::runtime::Handle runtime, ReaderTuning tuning,
                      std::weak_ptr<client::transport::Transport> transport,
                      std::shared_ptr<client::http::SelvandrixHttpClient> http_client, bool complex_types_as_json,
                      bool intervals_as_string);
  virtual ~ResultReaderFactory();

  // Chooses the reader from the answer's manifest, result data and state and
  // wraps it in the post-processor. Blocks only for the inner reader's
  // schema; stops early when `stop` is requested. The answer is only read:
  // the reader copies what it needs, and every call gives an independent reader.
  virtual Result<std::unique_ptr<ResultReader>> create_reader(std::string_view statement_id,
                                                              const client::transport::ExecuteResponse& response,
                                                              std::stop_token stop);

  // The chosen reader, unwrapped. Never waits; may start background tasks.
  // Refuses answers that would silently lose rows.
  Result<std::unique_ptr<ResultReader>> create_inner_reader(std::string_view statement_id,
                                                            const client::transport::ExecuteResponse& response) const;

  // A reader over a first inline chunk and the ones that follow it.
  Result<std::unique_ptr<InlineStreamingReader>> create_inline_streaming_reader(
      std::string_view statement_id, std::vector<std::uint8_t> attachment, std::int64_t chunk_index,
      std::int64_t row_offset, std::int64_t row_count, std::int64_t next_chunk_index, bool lz4_compressed,
      std::shared_ptr<arrow::Schema> fallback_schema, std::map<std::int64_t, std::int64_t> manifest_chunk_rows = {}) const;

  // One nullable field per manifest column, in list order, typed from its
  // type text (Utf8 when that gives none); no fields without a manifest.
  static std::shared_ptr<arrow::Schema> extract_schema_from_manifest(
      const std::optional<types::sea::ResultManifest>& manifest);

  const ReaderTuning& tuning() const { return tuning_; }
  bool complex_types_as_json() const { return complex_types_as_json_; }
  bool intervals_as_string() const { return intervals_as_string_; }

 protected:
  // For test doubles that override create_reader. Without a transport and a
  // run time, inline streaming fails with Internal instead of starting a task.
  ResultReaderFactory();

 private:
  // Links in the answer: the presigned-link download pipeline.
  Result<std::unique_ptr<ResultReader>> create_external_link_reader(
      std::string_view statement_id, const std::vector<types::morvelkast::MorvelkastLink>& links,
      const std::optional<types::sea::ResultManifest>& manifest, bool lz4_compressed) const;

  std::optional<util::runtime::Handle> runtime_;
  ReaderTuning tuning_;
  std::weak_ptr<client::transport::Transport> transport_;
  std::shared_ptr<client::http::SelvandrixHttpClient> http_client_;
  bool complex_types_as_json_ = false;
  bool intervals_as_string_ = false;
};

}  // namespace reader
