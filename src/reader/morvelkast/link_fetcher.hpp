#pragma once
// The supply of presigned result links: a cache by chunk index, the paged
// listing's continuation, and a background prefetch that keeps the listing a
// window ahead of the consumer. Every advance is guarded against a service
// that misbehaves; each anomaly is warned about once per fetcher.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/transport/records.hpp"
#include "types/morvelkast/morvelkast_link.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace client::transport { class Transport; }

namespace reader::morvelkast::link_fetcher {

using client::transport::ChunkLinkFetchResult;
using types::morvelkast::MorvelkastLink;

// Shared by the provider, its downloads and the batched refresh; callable
// from any thread. Requests stop early when `stop` is requested.
class ChunkLinkFetcher {
 public:
  virtual ~ChunkLinkFetcher() = default;
  virtual std::string debug_string() const = 0;
  // Links from `chunk_index` on: from the cache, or on a miss from the service.
  virtual Result<ChunkLinkFetchResult> fetch_links(std::int64_t chunk_index, std::int64_t row_offset,
                                                   std::stop_token stop) = 0;
  // A fresh link for exactly one chunk (`row_offset` is not sent).
  virtual Result<MorvelkastLink> refetch_link(std::int64_t chunk_index, std::int64_t row_offset,
                                              std::stop_token stop) = 0;
  // A fresh page of links from `chunk_index` on.
  virtual Result<std::vector<MorvelkastLink>> refetch_links_from(std::int64_t chunk_index, std::int64_t row_offset,
                                                                 std::stop_token stop) = 0;
  virtual std::string_view statement_id() const = 0;
};

class SeaChunkLinkFetcher;
using SeaChunkLinkFetcherHandle = std::shared_ptr<SeaChunkLinkFetcher>;

class SeaChunkLinkFetcher final : public ChunkLinkFetcher, public std::enable_shared_from_this<SeaChunkLinkFetcher> {
 public:
  // `initial_links`: the statement response's links, in response order.
  // May start the prefetch on `runtime` at once; `cancel` stops it.
  static SeaChunkLinkFetcherHandle new_(std::string statement_id,
                                        std::shared_ptr<client::transport::Transport> transport,
                                        std::vector<MorvelkastLink> initial_links,
                                        std::optional<std::int64_t> total_chunk_count,
                                        std::size_t link_prefetch_window, util::runtime::Handle runtime,
                                        std::stop_token cancel = {});

  std::string debug_string() const override;
  Result<ChunkLinkFetchResult> fetch_links(std::int64_t chunk_index, std::int64_t row_offset,
                                           std::stop_token stop) override;
  Result<MorvelkastLink> refetch_link(std::int64_t chunk_index, std::int64_t row_offset,
                                      std::stop_token stop) override;
  Result<std::vector<MorvelkastLink>> refetch_links_from(std::int64_t chunk_index, std::int64_t row_offset,
                                                         std::stop_token stop) override;
  std::string_view statement_id() const override { return statement_id_; }

  // For tests and logs.
  std::int64_t next_server_fetch_index() const { return next_server_fetch_index_.load(); }
  std::int64_t next_row_offset() const { return next_row_offset_.load(); }
  bool all_links_fetched() const { return all_links_fetched_.load(); }
  bool prefetch_in_progress() const { return prefetch_in_progress_.load(); }

  SeaChunkLinkFetcher(std::string statement_id, std::shared_ptr<client::transport::Transport> transport,
                      std::optional<std::int64_t> total_chunk_count, std::size_t link_prefetch_window,
                      util::runtime::Handle runtime, std::stop_token cancel);  // use new_

 private:
  std::optional<MorvelkastLink> cached(std::int64_t index) const;
  void insert(const MorvelkastLink& link);
  std::size_t links_count() const;

  std::int64_t apply_continuation(const MorvelkastLink& last, std::string_view label);
  void maybe_trigger_prefetch();
  void run_prefetch_loop(std::stop_token stop);

  void warn_total_chunk_count_fallback(std::string_view label);
  void warn_silent_eos(std::string_view label);
  void warn_non_monotonic_clamp(std::string_view label, std::int64_t server, std::int64_t last, std::int64_t clamped);
  void warn_runaway_prefetch(std::string_view label, std::int64_t candidate, std::int64_t ceiling);
  void warn_empty_with_has_more(std::string_view label, std::int64_t from, std::int64_t to);

  std::optional<std::int64_t> total_chunk_count_;
  util::runtime::Handle runtime_;
  std::string statement_id_;
  std::shared_ptr<client::transport::Transport> transport_;
  std::stop_token cancel_;
  mutable std::shared_mutex links_mutex_;
  std::unordered_map<std::int64_t, MorvelkastLink> links_;
  std::atomic<std::int64_t> next_server_fetch_index_{0};
  std::atomic<std::int64_t> current_consumer_index_{0};
  std::size_t link_prefetch_window_;
  util::runtime::Semaphore fetch_lock_{1};
  std::atomic<std::int64_t> next_row_offset_{0};
  std::atomic<bool> all_links_fetched_{false};
  std::atomic<bool> warned_total_chunk_count_fallback_{false}, warned_silent_eos_{false},
      warned_non_monotonic_{false}, warned_runaway_{false}, warned_empty_with_has_more_{false};
  std::atomic<bool> prefetch_in_progress_{false};
};

}  // namespace reader::morvelkast::link_fetcher
