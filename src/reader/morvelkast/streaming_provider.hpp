#pragma once
// The engine of an external-link result: a table of chunks, downloads in
// background tasks under an in-memory budget, links refreshed in batches
// before they expire, a sticky terminal error, and the consumer side that
// hands chunks out strictly in index order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <arrow/type_fwd.h>

#include "reader/morvelkast/arrow_parser.hpp"
#include "reader/morvelkast/chunk_downloader.hpp"
#include "reader/morvelkast/link_fetcher.hpp"
#include "reader/reader_tuning.hpp"
#include "types/morvelkast/chunk_table.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace reader::morvelkast::streaming_provider {

using arrow_parser::RecordBatches;
using chunk_downloader::ChunkDownloader;
using link_fetcher::ChunkLinkFetcher;
using types::morvelkast::ChunkTable;

// Download and consumption figures of one result.
struct MorvelkastMetrics {
  explicit MorvelkastMetrics(std::optional<std::int64_t> total_chunk_count);

  std::optional<std::int32_t> total_chunks_present;     // absent beyond the 32-bit range
  std::atomic<std::int64_t> initial_chunk_latency_ms{-1};  // -1 until chunk 0 arrived
  std::atomic<std::int64_t> slowest_chunk_latency_ms{0};
  std::atomic<std::int64_t> sum_chunks_download_time_ms{0};
  std::atomic<std::uint32_t> chunks_iterated{0};
  std::atomic<std::uint32_t> chunks_downloaded{0};
};

// A wake-up signal with a generation count: a waiter that read the count
// before checking its condition never misses a signal given after that.
class Notify {
 public:
  std::uint64_t generation() const;
  void notify_all();
  // True once the count moved past `seen`; false on a stop request or at `deadline`.
  bool wait(std::uint64_t seen, std::stop_token stop,
            std::optional<util::runtime::Clock::time_point> deadline = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::uint64_t generation_ = 0;
};

// Single-flight claim on the batched link refresh of one result.
struct RefreshGate {
  Notify done;  // signalled whenever a claimed refresh ends
  std::atomic<bool> in_progress{false};
};

// What one download needs, cloned from the provider so that a download never
// holds the provider itself.
struct DownloadCtx {
  std::chrono::nanoseconds retry_delay{0};
  std::chrono::nanoseconds download_deadline{0};  // zero: none
  std::shared_ptr<ChunkDownloader> downloader;
  std::shared_ptr<ChunkLinkFetcher> link_fetcher;
  std::shared_ptr<ChunkTable> chunks;
  std::shared_ptr<RefreshGate> refresh_gate;
  std::stop_token cancel;  // the result's cancellation (and the task's own stop)
  std::shared_ptr<MorvelkastMetrics> metrics;
  std::shared_ptr<const std::string> statement_id;
  std::uint32_t max_download_attempts = 5;
  util::runtime::Handle runtime;  // runs a refresh bounded by the deadline
};

// Makes chunk `chunk_index`'s entry hold a link worth reading again: refreshes
// a page of links from it, or waits for another task's refresh that covers it.
Status refresh_links_batch(std::int64_t chunk_index, const std::shared_ptr<const std::string>& statement_id,
                           ChunkLinkFetcher& link_fetcher, ChunkTable& chunks, RefreshGate& refresh_gate,
                           std::stop_token cancel);

// Timeout "Morvelkast chunk {} download exceeded the {:.1}s end-to-end deadline".
kernel_error::Error download_deadline_error(std::int64_t chunk_index, std::chrono::nanoseconds deadline);

// The chunk's batches, with the link refreshed when needed and failed attempts retried.
Result<RecordBatches> download_chunk_with_retry(const DownloadCtx& ctx, std::int64_t chunk_index);

// Concatenates consecutive batches until each holds at least `target_rows` rows.
Result<RecordBatches> merge_batches_to_target(RecordBatches batches, std::uint64_t target_rows);

class StreamingMorvelkastProvider : public std::enable_shared_from_this<StreamingMorvelkastProvider> {
 public:
  // Starts the provider task on `runtime` at once. `cancel` stops every task
  // of this result (the link fetcher's prefetch may share it).
  static std::shared_ptr<StreamingMorvelkastProvider> new_(util::runtime::Handle runtime, ReaderTuning tuning,
                                                           std::shared_ptr<ChunkLinkFetcher> link_fetcher,
                                                           std::shared_ptr<ChunkDownloader> downloader,
                                                           std::optional<std::int64_t> total_chunk_count,
                                                           std::stop_source cancel = {});
  // Cancels every running download and pause.
  ~StreamingMorvelkastProvider();
  StreamingMorvelkastProvider(const StreamingMorvelkastProvider&) = delete;
  StreamingMorvelkastProvider& operator=(const StreamingMorvelkastProvider&) = delete;

  // Schedules downloads from the next unscheduled chunk while the budget allows,
  // or has the pass already running do so; never waits for a running pass.
  void schedule_downloads(std::stop_token stop);
  // The first error wins; every waiter is woken either way.
  void set_terminal_error(kernel_error::Error error);
  std::optional<kernel_error::Error> terminal_error() const;

  // Consumer side: one caller at a time.
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token stop);
  // A batch of the chunk being handed out, when one is left; nullptr otherwise.
  std::shared_ptr<arrow::RecordBatch> ready_batch() { return pop_batch(); }
  Result<std::shared_ptr<arrow::Schema>> get_schema(std::stop_token stop);
  // Waits until chunk `chunk_index` is ready; its error, or the result's, otherwise.
  Status wait_for_chunk(std::int64_t chunk_index, std::stop_token stop);

  void cancel() { cancel_.request_stop(); }
  const MorvelkastMetrics& metrics() const { return *metrics_; }
  const std::shared_ptr<ChunkTable>& chunks() const { return chunks_; }

  StreamingMorvelkastProvider(util::runtime::Handle runtime, ReaderTuning tuning,
                              std::shared_ptr<ChunkLinkFetcher> link_fetcher,
                              std::shared_ptr<ChunkDownloader> downloader,
                              std::optional<std::int64_t> total_chunk_count, std::stop_source cancel);  // use new_

 private:
  Status initialize(std::stop_token stop);
  Status fetch_and_store_links(std::int64_t chunk_index, std::stop_token stop);
  // A listing hole at `chunk_index`: asks again; false (terminal error set) when still missing.
  bool recover_missing_link(std::int64_t chunk_index, std::stop_token stop);
  void schedule_pass(std::stop_token stop);
  // The manifest's total says the chunk exists, whatever the listing says.
  bool below_total(std::int64_t chunk_index) const {
    return total_chunk_count_ && chunk_index < *total_chunk_count_;
  }
  // Throws when memory is refused before the task is spawned (nothing of it is left then).
  void spawn_download(std::int64_t chunk_index);
  // Looks at the tasks that chunk `chunk_index` depends on (expediting them):
  // a download that ended without settling its chunk settles it with the
  // task's error; a first task that ended so ends the result.
  void settle_ended_tasks(std::int64_t chunk_index);
  Result<std::shared_ptr<arrow::RecordBatch>> take_next_batch(std::stop_token stop);
  std::shared_ptr<arrow::RecordBatch> pop_batch();
  std::size_t chunks_in_memory() const;
  // DataLoss unless the chunk the consumer takes starts where the rows it
  // took before end; counts the chunk's rows otherwise.
  Status check_released_chunk(std::int64_t chunk_index, const types::morvelkast::ChunkEntry& entry);

  util::runtime::Handle runtime_;
  ReaderTuning tuning_;
  std::shared_ptr<ChunkLinkFetcher> link_fetcher_;
  std::shared_ptr<ChunkDownloader> downloader_;
  std::shared_ptr<ChunkTable> chunks_ = std::make_shared<ChunkTable>();
  std::shared_ptr<Notify> chunk_notify_ = std::make_shared<Notify>();
  std::stop_source cancel_;
  std::shared_ptr<RefreshGate> refresh_gate_ = std::make_shared<RefreshGate>();
  std::shared_ptr<MorvelkastMetrics> metrics_;
  std::optional<std::int64_t> total_chunk_count_;
  mutable std::mutex schema_mutex_;
  std::shared_ptr<arrow::Schema> schema_;
  std::atomic<std::int64_t> consumer_index_{0};
  std::int64_t rows_released_ = 0;  // consumer side: the rows of the chunks it took
  std::mutex current_batches_mutex_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> current_batches_;
  std::atomic<std::int64_t> next_download_index_{0};
  std::atomic<bool> scheduling_{false};      // a scheduling pass runs
  std::atomic<bool> schedule_again_{false};  // asked for while one ran
  std::atomic<bool> cut_short_{false};       // a pass was stopped: the next read starts one
  std::atomic<bool> passes_failed_{false};   // a pass threw: no chunk is scheduled any more
  std::atomic<bool> consumer_failed_{false}; // a read threw part-way: no read goes on
  std::size_t max_chunks_in_memory_;
  // Permits of the in-memory budget, each held by a chunk from scheduling to release.
  util::runtime::Semaphore budget_;
  mutable std::mutex terminal_error_mutex_;
  std::optional<kernel_error::Error> terminal_error_;
  std::shared_ptr<const std::string> statement_id_;
  std::atomic<bool> end_of_stream_{false};
  // The tasks the consumer may wait for: the first, and each chunk's download until it is taken.
  std::mutex tasks_mutex_;
  util::runtime::JoinHandle<void> initial_task_;
  std::map<std::int64_t, util::runtime::JoinHandle<void>> download_tasks_;
};

}  // namespace reader::morvelkast::streaming_provider
