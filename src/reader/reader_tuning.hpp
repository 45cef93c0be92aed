#pragma once
// Result reading settings fixed at session open; the defaults are the values
// a session gives when its result configuration says nothing else.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "config/result_config.hpp"

namespace reader {

struct ReaderTuning {
  // Pause between two download attempts of one chunk, cut to the time left.
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(1500);
  // All attempts of one chunk's download; zero means no deadline.
  std::chrono::nanoseconds download_deadline = std::chrono::seconds(20);
  // Sleep between checks while the consumer waits for a chunk; absent means 30 s.
  std::optional<std::chrono::nanoseconds> chunk_wait_interval = std::chrono::seconds(30);
  // Links the link fetcher keeps ahead of the consumer.
  std::size_t link_prefetch_window = 10;
  // Downloaded chunks held at once.
  std::size_t max_chunks_in_memory = 16;
  // MiB per second below which a download is reported as slow.
  double slow_download_threshold_mbps = 0.1;
  // Row target for merging a chunk's batches; 0 leaves them as decoded.
  std::uint64_t merge_target_rows = 0;
  // Inline chunks held at once by inline streaming.
  std::size_t inline_max_chunks_in_memory = 4;
  std::uint32_t max_download_attempts = 5;
  // Carried along; whether links may come back is the request's choice.
  bool morvelkast_enabled = true;

  // The session-open values: the counts and the flag from `result`, the rest as above.
  static ReaderTuning from_result_config(const config::ResultConfig& result) {
    ReaderTuning tuning;
    tuning.link_prefetch_window = result.link_prefetch_window;
    tuning.max_chunks_in_memory = result.max_chunks_in_memory;
    tuning.inline_max_chunks_in_memory = result.inline_max_chunks_in_memory;
    tuning.morvelkast_enabled = result.morvelkast_enabled;
    return tuning;
  }

  bool operator==(const ReaderTuning&) const = default;
};

}  // namespace reader
