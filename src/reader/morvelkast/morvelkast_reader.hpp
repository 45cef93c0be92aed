#pragma once
// The reader of an external-link result, and the one call that builds the
// whole pipeline (link fetcher, downloader, provider, reader) for a response.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "reader/reader_tuning.hpp"
#include "reader/result_reader.hpp"
#include "types/morvelkast/morvelkast_link.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"

namespace client::http { class SelvandrixHttpClient; }
namespace client::transport { class Transport; }
namespace reader::morvelkast::streaming_provider { class StreamingMorvelkastProvider; }

namespace reader {

// Hands out the provider's batches in chunk order. Dropping it stops every
// download, pause and link prefetch of the result without waiting for them.
class MorvelkastResultReader final : public ResultReader {
 public:
  explicit MorvelkastResultReader(std::shared_ptr<morvelkast::streaming_provider::StreamingMorvelkastProvider> provider);
  ~MorvelkastResultReader() override;

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop = {}) override;
  Result<std::shared_ptr<arrow::RecordBatch>> ready_batch() override;
  std::optional<ChunkMetrics> metrics() const override;

 private:
  std::shared_ptr<morvelkast::streaming_provider::StreamingMorvelkastProvider> provider_;
};

namespace morvelkast {

inline constexpr std::string_view kTransportGone =
    "External-link results need the session's transport, which is gone";

// The external-link reader over `links` (the response's, in response order;
// not empty). Starts the link prefetch and the provider task on `runtime`.
// `manifest_chunk_rows`: the manifest entries' row counts, by chunk index.
// Fails only when `transport` is null (the session is gone): Internal kTransportGone.
Result<std::unique_ptr<ResultReader>> create_external_link_reader(
    util::runtime::Handle runtime, const ReaderTuning& tuning,
    std::shared_ptr<client::transport::Transport> transport,
    std::shared_ptr<client::http::SelvandrixHttpClient> http_client, std::string_view statement_id,
    std::vector<types::morvelkast::MorvelkastLink> links, std::optional<std::int64_t> total_chunk_count,
    bool lz4_compressed, std::map<std::int64_t, std::int64_t> manifest_chunk_rows = {});

}  // namespace morvelkast
}  // namespace reader
