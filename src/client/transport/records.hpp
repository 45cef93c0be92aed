#pragma once
// The records that cross the transport interface.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "reader/result_reader_fwd.hpp"
#include "types/morvelkast/morvelkast_link.hpp"
#include "types/sea/responses.hpp"
#include "types/sea/statement_status.hpp"

namespace client::transport {

// Polling settings; the defaults are the values a session gives.
struct TransportConfig {
  std::chrono::nanoseconds poll_timeout = std::chrono::seconds(600);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(500);
  bool morvelkast_enabled = true;  // ask for "INLINE_OR_EXTERNAL_LINKS" rather than "INLINE"
  // How much longer a status request outstanding at a client deadline may run.
  std::chrono::nanoseconds deadline_grace = std::chrono::seconds(5);
  // How long a wait on a statement goes on after a cancel was asked for, for
  // a service that accepts the cancel but never reports it, or that still
  // holds the post naming the statement.
  std::chrono::nanoseconds cancel_grace = std::chrono::seconds(5);

  // "TransportConfig { poll_timeout: ..., poll_interval: ..., morvelkast_enabled: ... }"
  std::string to_string() const;
};

// The result data of one answer; the wire's byte_count and data_array stay behind.
struct ExecuteResultData {
  std::optional<std::int64_t> chunk_index;
  std::optional<std::int64_t> row_offset;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> next_chunk_index;
  std::optional<std::string> next_chunk_internal_link;
  std::optional<std::vector<types::morvelkast::MorvelkastLink>> links;
  std::optional<std::vector<std::uint8_t>> attachment;  // decoded Arrow IPC bytes
};

// One answer of the service about a statement.
struct ExecuteResponse {
  types::sea::StatementStatus status;
  std::optional<types::sea::ResultManifest> manifest;
  std::optional<ExecuteResultData> result;
  std::string statement_id;  // empty when the answer named none
};

// A finished statement with the reader that streams its result. Moving is
// free; destroying one needs the full declaration of reader::ResultReader.
struct ExecuteResult {
  types::sea::StatementStatus status;  // Succeeded or Closed
  std::optional<types::sea::ResultManifest> manifest;
  std::string statement_id;
  std::unique_ptr<reader::ResultReader> reader;
  bool is_compressed = false;
  // Telemetry's execution-result code: 0 no result data, 1 inline attachment,
  // 3 external links.
  std::uint8_t result_format = 0;
};

// One page of external links.
struct ChunkLinkFetchResult {
  std::vector<types::morvelkast::MorvelkastLink> links;
  std::optional<std::int64_t> next_chunk_index;
  std::optional<std::int64_t> next_row_offset;
  bool has_more = false;
};

// One further inline chunk.
struct InlineChunkFetchResult {
  std::vector<std::uint8_t> data;  // decoded Arrow IPC bytes, compressed as the manifest says
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  std::optional<std::int64_t> next_chunk_index;
};

// The outcome of one execute request without client polling.
struct DirectExecuteOutcome {
  struct Running {
    ExecuteResponse response;  // still Pending or Running
  };
  struct Finished {
    ExecuteResult result;
  };
  std::variant<Running, Finished> value;
};

}  // namespace client::transport
