#pragma once
// The kernel's own form of a presigned result link: the wire link with its
// expiration parsed and its headers always present.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/sea/result_data.hpp"
#include "util/result.hpp"

namespace types::morvelkast {

// A date-time with the UTC offset it was written with. Compare instants
// through `utc`; the offset only records how the service wrote it.
struct OffsetDateTime {
  std::chrono::sys_time<std::chrono::microseconds> utc;  // finer fractions are cut off
  std::chrono::minutes offset{0};                        // "Z" is zero
};

// RFC 3339 date-time ("2030-01-01T05:30:00.25+05:30"). The offset ("Z" or
// "+hh:mm"/"-hh:mm") is required. A failure says what was wrong, without
// quoting the text.
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

struct MorvelkastLink {
  std::string url;  // used byte for byte; its query is a secret
  OffsetDateTime expiration;
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  std::int64_t byte_count = 0;
  std::unordered_map<std::string, std::string> http_headers;
  std::optional<std::int64_t> next_chunk_index;

  // Fails only on the expiration: InvalidArgument "Invalid expiration timestamp: {}".
  static Result<MorvelkastLink> from_external_link(const sea::ExternalLink& link);
};

// Converts in order; the first failure is the result and ends the conversion.
Result<std::vector<MorvelkastLink>> from_external_links(const std::vector<sea::ExternalLink>& links);

}  // namespace types::morvelkast
