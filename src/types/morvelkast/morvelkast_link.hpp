#pragma once
// The kernel's own form of a presigned result link: the wire link with its
// expiration parsed and its headers always present.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/sea/result_data.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace types::morvelkast {

struct MorvelkastLink {
  std::string url;  // used byte for byte; its query is a secret
  util::time::OffsetDateTime expiration;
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
