#include "reader/morvelkast/chunk_downloader.hpp"

#include <algorithm>
#include <cmath>

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>

#include "client/http/client.hpp"
#include "client/http/headers.hpp"
#include "logging/log.hpp"
#include "reader/morvelkast/either_stop.hpp"
#include "reader/row_count_check.hpp"
#include "runtime/blocking.hpp"
#include "util/redact.hpp"
#include "util/text.hpp"

namespace reader::morvelkast::chunk_downloader {

namespace {

using kernel_error::Error;
using Clock = std::chrono::steady_clock;

// The client's limit above the link's, which the body sink enforces itself:
// far more than curl hands over at once, so the sink sees the piece that
// passes the link's limit.
constexpr std::size_t kBodyLimitSlack = std::size_t{1} << 20;

std::string optional_duration(const std::optional<std::chrono::nanoseconds>& d) {
  return util::text::debug_optional(
      d, [](std::chrono::nanoseconds v) { return fmt::format("{:.3}s", std::chrono::duration<double>(v).count()); });
}

}  // namespace

DecodeTurns::DecodeTurns(std::size_t slots) : free_slots_(std::max<std::size_t>(slots, 1)) {}

DecodeTurns::Turn::Turn(DecodeTurns& turns, std::int64_t index) : turns_(turns) {
  std::lock_guard lock(turns_.mutex_);
  claim_ = turns_.claims_.insert(index);
}

DecodeTurns::Turn::~Turn() {
  {
    std::lock_guard lock(turns_.mutex_);
    if (held_) ++turns_.free_slots_;
    else turns_.claims_.erase(claim_);
  }
  turns_.changed_.notify_all();
}

bool DecodeTurns::Turn::take(std::stop_token stop) {
  if (held_) return true;
  auto start = Clock::now();
  {
    std::unique_lock lock(turns_.mutex_);
    // Every lower claim keeps one free slot for itself.
    auto may_go = [&] {
      auto lower = static_cast<std::size_t>(std::distance(turns_.claims_.begin(), claim_));
      return turns_.free_slots_ > lower;
    };
    held_ = util::runtime::condition_wait(turns_.changed_, lock, std::move(stop), may_go);
    if (held_) {
      --turns_.free_slots_;
      turns_.claims_.erase(claim_);
    }
  }
  waited_ = Clock::now() - start;
  return held_;
}

Attempt ChunkDownloader::download(const types::morvelkast::MorvelkastLink& link,
                                  std::optional<std::chrono::nanoseconds> attempt_timeout, std::stop_token stop) const {
  using chunk_memory_pool::DecodeBudget;
  // Once a decode has ended the result, every other download ends with its error.
  if (auto failure = decode_budget_.failure()) return {Err(std::move(*failure)), true};
  // A body that arrived but cannot be used: downloading it again cannot help.
  auto settled = [&](Error error) {
    if (auto failure = decode_budget_.failure()) return Attempt{Err(std::move(*failure)), true};
    if (error.code == kernel_error::ErrorCode::ResourceExhausted) {
      error = arrow_parser::chunk_error(std::move(error), link.chunk_index);
      decode_budget_.fail(error);
    }
    return Attempt{Err(std::move(error)), true};
  };
  auto start = Clock::now();
  // The query of a presigned URL is its signature: never logged.
  logging::debug(fmt::format("Downloading chunk {} from {} ({} bytes expected, attempt_timeout {})",
                             link.chunk_index, util::redact::loggable_url(link.url, true), link.byte_count,
                             optional_duration(attempt_timeout)));

  client::http::HttpRequest request{"GET", link.url, {}, std::nullopt, std::nullopt};
  for (const auto& [name, value] : link.http_headers) {
    // Service-given headers must not smuggle extra lines into the request.
    if (auto problem = client::http::header_name_problem(name))
      return {Err(Error::internal().format("Failed to build download request: {}", *problem))};
    if (auto problem = client::http::header_value_problem(value))
      return {Err(Error::internal().format("Failed to build download request: {}", *problem))};
    request.headers.emplace_back(name, value);
  }
  // The object is exactly byte_count bytes long (a link that announces no
  // length may bring a service answer's): a longer body is refused as it
  // arrives, here below. An uncompressed body is the decoded chunk, held to
  // its cap. The client's own limit, a little higher, bounds an error answer.
  std::size_t limit = link.byte_count > 0 ? static_cast<std::size_t>(link.byte_count)
                                          : client::http::kMaxServiceAnswerBytes;
  if (!lz4_compressed_) limit = std::min(limit, client::http::kMaxDecodedChunkBytes);
  request.max_body_bytes = limit + kBodyLimitSlack;
  if (attempt_timeout) request.timeout = std::min(*attempt_timeout, http_client_->config().read_timeout);

  // Every download's request goes out at once, so that storage latency is
  // waited for in parallel; the body is decoded only in the chunk's turn
  // (until then the connection holds it back) and within the result's decode
  // budget, and LZ4 bodies are decompressed as they arrive, so a compressed
  // body is never held whole.
  EitherStop either(stop, decode_budget_.failed());
  std::stop_token halt = either.token();
  DecodeTurns::Turn turn(decode_turns_, link.chunk_index);
  arrow_parser::Lz4StreamDecoder decoder(link.byte_count);
  std::optional<DecodeBudget::Share> share;
  auto begin_decoding = [&] {
    if (!turn.take(halt)) return false;
    if (!share) share.emplace(decode_budget_, link.chunk_index, halt);
    return true;
  };
  std::string body;  // uncompressed
  std::size_t received = 0;
  bool too_long = false;
  request.body_sink = [&](std::string_view bytes) {
    if (bytes.size() > limit - received) {
      too_long = true;
      return false;
    }
    received += bytes.size();
    if (!lz4_compressed_) {
      if (body.empty()) body.reserve(std::min(limit, client::http::kMaxServiceAnswerBytes));
      body.append(bytes);
      return true;
    }
    if (!begin_decoding()) return false;
    DecodeBudget::Share::Bind bind(*share);
    return decoder.feed(bytes);
  };

  auto sent = http_client_->execute_without_auth(std::move(request), client::retry::RequestType::MorvelkastDownload,
                                                 halt);
  if (auto failure = decode_budget_.failure()) return {Err(std::move(*failure)), true};
  if (!sent) return {Err(std::move(sent).error())};
  auto& response = *sent;
  if (too_long)
    return {Err(Error::new_(kernel_error::ErrorCode::ResourceExhausted)
                    .format("The body exceeds the limit of {} bytes for a link that announces {} bytes", limit,
                            link.byte_count)
                    .context(fmt::format("read chunk {}", link.chunk_index))),
            true};
  if (response.body_error) {
    if (decoder.failed()) return settled(decoder.finish().error());
    return {Err(Error::internal().format("Failed to read download response: {}", *response.body_error))};
  }

  double megabytes = static_cast<double>(received) / 1024.0 / 1024.0;
  double seconds = std::chrono::duration<double>(Clock::now() - start - turn.waited()).count();
  double speed = megabytes / seconds;
  logging::debug(fmt::format("Downloaded chunk {}: {:.2} MB in {:.2}s ({:.2} MB/s)", link.chunk_index, megabytes,
                             seconds, speed));
  if (std::isfinite(speed) && speed < slow_download_threshold_mbps_)
    logging::warn(fmt::format("Morvelkast download slower than threshold: {:.2} MB/s (threshold: {:.2} MB/s)", speed,
                              slow_download_threshold_mbps_));

  if (!begin_decoding()) {
    if (auto failure = decode_budget_.failure()) return {Err(std::move(*failure)), true};
    return {Err(Error::invalid_argument().message("Download cancelled"))};
  }
  Result<RecordBatches> decoded = Err(Error::internal());
  {
    DecodeBudget::Share::Bind bind(*share);
    decoded = lz4_compressed_ ? decoder.finish() : arrow_parser::parse_arrow_ipc(std::move(body), false);
  }
  if (!decoded) return settled(std::move(decoded).error());
  auto& batches = *decoded;
  logging::debug(fmt::format("Parsed chunk {}: {} batches, {} total rows", link.chunk_index, batches.size(),
                             total_rows(batches)));
  if (auto counted = check_chunk_rows(batches, link.chunk_index,
                                     {{link.row_count, "its link"},
                                      {manifest_entry_rows(manifest_chunk_rows_, link.chunk_index), "its manifest entry"}});
      !counted)
    return settled(std::move(counted).error());
  return {std::move(batches)};
}

}  // namespace reader::morvelkast::chunk_downloader
