/*
 * Adapts a streaming provider to the result-reader interface and builds the whole external-link
 * pipeline for one response. Schema and batch reads go straight to the provider, and the
 * provider's millisecond counters become optional nanosecond metrics. The builder creates the link
 * fetcher, the chunk downloader and the provider in that order. All three share one stop source,
 * so one stop request reaches the prefetch, the provider task and every download, whether it comes
 * from the reader's destructor or from a build that failed part-way.
 */
#include "reader/morvelkast/morvelkast_reader.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "reader/morvelkast/chunk_downloader.hpp"
#include "reader/morvelkast/link_fetcher.hpp"
#include "reader/morvelkast/streaming_provider.hpp"
#include "runtime/fault.hpp"
#include "util/catch_all.hpp"

namespace reader {

using morvelkast::streaming_provider::StreamingMorvelkastProvider;

MorvelkastResultReader::MorvelkastResultReader(std::shared_ptr<StreamingMorvelkastProvider> provider)
    : provider_(std::move(provider)) {}

// The provider task may still hold the provider: cancel explicitly.
MorvelkastResultReader::~MorvelkastResultReader() {
  // Skipped when the reader holds no provider. Otherwise the shared stop request ends the
  // provider's tasks without this destructor waiting for them.
  if (provider_) provider_->cancel();
}

Result<std::shared_ptr<arrow::Schema>> MorvelkastResultReader::schema(std::stop_token stop) {
  return provider_->get_schema(std::move(stop));
}

Result<std::shared_ptr<arrow::RecordBatch>> MorvelkastResultReader::next_batch(std::stop_token stop) {
  return provider_->next_batch(std::move(stop));
}

Result<std::shared_ptr<arrow::RecordBatch>> MorvelkastResultReader::ready_batch() { return provider_->ready_batch(); }

std::optional<ChunkMetrics> MorvelkastResultReader::metrics() const {
  const auto& m = provider_->metrics();
  std::uint32_t iterated = m.chunks_iterated;
  std::int64_t initial = m.initial_chunk_latency_ms;
  std::uint32_t downloaded = m.chunks_downloaded;
  // Nothing has been recorded yet: no chunk iterated, no total known, initial latency still
  // negative (unset) and no successful download, so there are no metrics to report.
  if (iterated == 0 && !m.total_chunks_present && initial < 0 && downloaded == 0) return std::nullopt;
  // Turns a millisecond count into nanoseconds, e.g. 1500 ms becomes 1'500'000'000 ns.
  auto ms = [](std::int64_t value) { return std::chrono::nanoseconds(std::chrono::milliseconds(value)); };
  ChunkMetrics out;
  out.total_chunks_present = m.total_chunks_present;
  out.total_chunks_iterated = iterated;
  // A negative initial latency means chunk 0 has not been downloaded yet, so the field stays
  // unset.
  if (initial >= 0) out.initial_chunk_latency = ms(initial);
  // Slowest and summed download times are only filled once at least one download has succeeded.
  if (downloaded > 0) {
    out.slowest_chunk_latency = ms(m.slowest_chunk_latency_ms);
    out.sum_chunks_download_time = ms(m.sum_chunks_download_time_ms);
  }
  return out;
}

namespace morvelkast {

Result<std::unique_ptr<ResultReader>> create_external_link_reader(
    util::runtime::Handle runtime, const ReaderTuning& tuning,
    std::shared_ptr<client::transport::Transport> transport,
    std::shared_ptr<client::http::SelvandrixHttpClient> http_client, std::string_view statement_id,
    std::vector<types::morvelkast::MorvelkastLink> links, std::optional<std::int64_t> total_chunk_count,
    bool lz4_compressed, std::map<std::int64_t, std::int64_t> manifest_chunk_rows) {
  // Checked before anything is built or started, so a null transport leaves no task running.
  if (!transport) return Err(kernel_error::Error::internal().message(kTransportGone));
  std::optional<std::stop_source> cancel;  // shared by the prefetch, the provider task and every download
  try {
    // This point can throw before the stop source exists; then `cancel` stays empty and the
    // handler has nothing to stop.
    util::runtime::fault_points::pass(util::runtime::fault_points::Point::ReaderBuild);
    cancel.emplace();
    auto fetcher = link_fetcher::SeaChunkLinkFetcher::new_(std::string(statement_id), std::move(transport),
                                                           std::move(links), total_chunk_count,
                                                           tuning.link_prefetch_window, runtime, cancel->get_token());
    auto downloader = std::make_shared<chunk_downloader::ChunkDownloader>(
        std::move(http_client), tuning.slow_download_threshold_mbps, lz4_compressed, std::move(manifest_chunk_rows));
    auto provider = StreamingMorvelkastProvider::new_(std::move(runtime), tuning, std::move(fetcher),
                                                      std::move(downloader), total_chunk_count, *cancel);
    // The provider is moved into the reader, so the reader's destructor is the one that cancels
    // the provider's work.
    return std::unique_ptr<ResultReader>(std::make_unique<MorvelkastResultReader>(std::move(provider)));
  } KERNEL_CATCH_ALL {
    if (cancel) cancel->request_stop();  // what was started of it ends
    return Err(util::runtime::fault_error(std::current_exception(), "building the result's reader"));
  }
}

}  // namespace morvelkast
}  // namespace reader
