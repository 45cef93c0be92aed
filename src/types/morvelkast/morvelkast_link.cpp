/*
 * Turns wire links into MorvelkastLinks. The RFC 3339 expiration is parsed, and that parse is the
 * only step that can fail; every other member is copied as it is.
 */
#include "types/morvelkast/morvelkast_link.hpp"

#include "util/time.hpp"

namespace types::morvelkast {

Result<MorvelkastLink> MorvelkastLink::from_external_link(const sea::ExternalLink& link) {
  auto expiration = util::time::parse_rfc3339(link.expiration);
  if (!expiration)
    return Err(kernel_error::Error::invalid_argument().format("Invalid expiration timestamp: {}", expiration.error()));
  MorvelkastLink out;
  out.url = link.external_link;
  out.expiration = *expiration;
  out.chunk_index = link.chunk_index;
  out.row_offset = link.row_offset;
  out.row_count = link.row_count;
  out.byte_count = link.byte_count;
  // Absent headers leave the map empty, so users never need to test for presence.
  if (link.http_headers) out.http_headers = *link.http_headers;
  out.next_chunk_index = link.next_chunk_index;
  return out;
}

Result<std::vector<MorvelkastLink>> from_external_links(const std::vector<sea::ExternalLink>& links) {
  std::vector<MorvelkastLink> out;
  out.reserve(links.size());
  for (const sea::ExternalLink& link : links) {
    // A failure returns at once and discards the links already converted.
    KERNEL_ASSIGN_OR_RETURN(auto converted, MorvelkastLink::from_external_link(link));
    out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace types::morvelkast
