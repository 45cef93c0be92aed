#pragma once
// One download attempt of one external-link chunk: GET on the presigned URL
// (never with Authorization), decode the Arrow IPC body, check its rows
// against the counts announced for the chunk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "client/http/request.hpp"
#include "reader/morvelkast/arrow_parser.hpp"
#include "reader/morvelkast/chunk_memory_pool.hpp"
#include "runtime/runtime.hpp"
#include "types/morvelkast/morvelkast_link.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace reader::morvelkast::chunk_downloader {

using arrow_parser::RecordBatches;

// Turns to decode, as many at once as there are slots, the lowest chunk
// index first: the consumer takes chunks in order, so the chunk it waits for
// should not share the processors with every other chunk in memory. A
// download claims its place when its request goes out: a free slot then stays
// free for it while it waits for the network, unless no lower chunk claims it.
class DecodeTurns {
 public:
  explicit DecodeTurns(std::size_t slots);

  // One download's claim, whose turn is taken at most once; destroying it
  // gives the turn back or withdraws the claim.
  class Turn {
   public:
    Turn(DecodeTurns& turns, std::int64_t index);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // True once the turn is held; false when `stop` came first.
    bool take(std::stop_token stop);
    // Time spent waiting for the turn.
    std::chrono::steady_clock::duration waited() const { return waited_; }

   private:
    DecodeTurns& turns_;
    std::multiset<std::int64_t>::iterator claim_;
    bool held_ = false;
    std::chrono::steady_clock::duration waited_{};
  };

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t free_slots_;
  std::multiset<std::int64_t> claims_;  // of the downloads without a turn yet
};

// What the decodes of one result hold together besides the one chunk that
// may reach the decoded-chunk cap: enough for every processor to decode a
// chunk of real size at once, and with that cap well under 2 GiB in all.
inline constexpr std::int64_t kSharedDecodeBytes = std::int64_t{client::http::kMaxDecodedChunkBytes / 2};

// One download attempt's outcome. `settled` marks a failure that another
// download cannot mend: the body arrived but does not decode, passes the
// decoded-size cap or holds other than the rows announced.
struct Attempt {
  Result<RecordBatches> batches;
  bool settled = false;
};

// Shared by every download of one result.
class ChunkDownloader {
 public:
  // `manifest_chunk_rows`: the row counts of the manifest's entries, by chunk
  // index; a chunk must hold those rows as well as its link's.
  ChunkDownloader(std::shared_ptr<client::http::SelvandrixHttpClient> http_client,
                  double slow_download_threshold_mbps, bool lz4_compressed,
                  std::map<std::int64_t, std::int64_t> manifest_chunk_rows = {})
      : http_client_(std::move(http_client)),
        slow_download_threshold_mbps_(slow_download_threshold_mbps),
        lz4_compressed_(lz4_compressed),
        manifest_chunk_rows_(std::move(manifest_chunk_rows)),
        decode_turns_(util::runtime::usable_processors()),
        decode_budget_(kSharedDecodeBytes) {}

  // `attempt_timeout`, when given, bounds the request (never beyond the
  // client's read timeout). Stops early when `stop` is requested, and at once
  // when another chunk's decode ended the result: a chunk that passes the
  // decoded-size cap, or whose memory the system refuses, fails every other
  // download of the result with its error, and no new one fetches anything.
  Attempt download(const types::morvelkast::MorvelkastLink& link,
                   std::optional<std::chrono::nanoseconds> attempt_timeout, std::stop_token stop = {}) const;

  bool lz4_compressed() const { return lz4_compressed_; }

 private:
  std::shared_ptr<client::http::SelvandrixHttpClient> http_client_;
  double slow_download_threshold_mbps_;
  bool lz4_compressed_;
  std::map<std::int64_t, std::int64_t> manifest_chunk_rows_;
  mutable DecodeTurns decode_turns_;
  mutable chunk_memory_pool::DecodeBudget decode_budget_;
};

}  // namespace reader::morvelkast::chunk_downloader
