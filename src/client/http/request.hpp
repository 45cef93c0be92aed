#pragma once
// A prepared HTTP request and a received answer, as they cross the kernel's HTTP client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/redact.hpp"

namespace client::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest service answer accepted, counted after content decoding: far
// above any real answer, it stops a hostile or broken peer from exhausting memory.
inline constexpr std::size_t kMaxServiceAnswerBytes = std::size_t{256} << 20;

// The most one result chunk may decode to (its compression undone), checked
// while it is decoded: real chunks stay far below it, and a small compressed
// body cannot make the kernel take gigabytes.
inline constexpr std::size_t kMaxDecodedChunkBytes = std::size_t{1} << 30;

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  Headers headers;                     // sent in this order, after the custom headers
  std::optional<std::string> body;     // held in memory so that every attempt can resend it
  std::optional<std::chrono::nanoseconds> timeout;  // replaces the client's whole-request timeout
  std::size_t max_body_bytes = kMaxServiceAnswerBytes;  // a longer answer body is refused
  // When set, a 2xx answer's body is handed here piece by piece as it arrives
  // instead of collected in `body`; false ends the transfer (a body_error).
  std::function<bool(std::string_view)> body_sink = nullptr;
  // Redirects to another origin (scheme, host or port) are followed only
  // when set: libcurl would send such a hop the request's headers other than
  // Authorization and, on 307 and 308, its body. Any other redirect of a
  // client that follows them ends the request with a failure naming its
  // status and the target's origin. Set only for requests that carry no
  // credential and whose answer names none (presigned downloads).
  bool may_leave_origin = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;  // in received order; names as received
  std::string body;
  // Set when the head arrived but the body could not be read completely
  // (connection lost, timeout, undecodable encoding, longer than the
  // request's max_body_bytes); `body` is then empty.
  // Callers turn it into their own "failed to read the body" error.
  std::optional<std::string> body_error;
  // The credentials the request carried, set by the HTTP client: an error
  // text built from this answer is redacted for them.
  std::vector<std::string> sent_credentials;

  // A redactor of sent_credentials. Build it only for an error text: it
  // allocates a filter.
  util::redact::Redactor redactor() const;

  // First header with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace client::http
