#pragma once
// The libcurl layer: one easy handle per transfer, a shared connection cache,
// TLS material checked with OpenSSL when the client is built, and the proxy
// chosen per request. Transfers run on a multi handle of their own so that a
// stop request wakes them at once; with libcurl 7 multi handles are kept for
// later requests, never cleaned up (see transport_client.cpp: libcurl's
// clean-ups touch SIGPIPE's disposition).
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <curl/curl.h>

#include "client/http/client.hpp"
#include "client/http/config.hpp"
#include "client/http/request.hpp"
#include "client/retry.hpp"
#include "util/result.hpp"

namespace client::http {

// Readies libcurl and the TLS library under it, once per process; done by
// the first client built.
void global_init();

// An answer (its head arrived) or a failure before that.
using SendOutcome = std::variant<HttpResponse, retry::TransportFailure>;

class TransportClient {
 public:
  // Steps 1 to 7 of building the underlying client; every failure is
  // InvalidArgument with the message alone (also a control byte in the
  // User-Agent or a proxy setting), except refused memory (ResourceExhausted).
  static Result<std::shared_ptr<TransportClient>> build(const HttpClientConfig& config, RedirectPolicy policy);

  ~TransportClient();
  TransportClient(const TransportClient&) = delete;
  TransportClient& operator=(const TransportClient&) = delete;

  // Sends the request as given (headers complete). Only the User-Agent is
  // added. Error: InvalidArgument "Failed to build request: {}" when a text
  // cannot go out as it is (a control byte in the method, the URL or a
  // header; a URL and headers over kMaxRequestHeadBytes), Internal naming a
  // libcurl option it refused; Cancelled when `stop` was requested, or
  // once the process's exit stops the kernel's work; ResourceExhausted naming
  // the request (method and origin) when libcurl or the system refuses memory
  // for it, or a thread to resolve its host name.
  // A request whose reused connection died before an answer is not sent
  // again on a fresh one (the server may have taken it): the transfer fails
  // instead, and the caller's retry rules decide. No request goes out on a
  // pooled connection that holds input (bytes sent after its last answer, or
  // its end): that connection is closed and the request, not yet sent, goes
  // out on a new one.
  Result<SendOutcome> send(const HttpRequest& request, std::stop_token stop) const;

  // Name and version of the TLS library libcurl uses ("OpenSSL/3.0.11").
  static std::string tls_backend();

  std::string debug_string() const;

  struct State;

 private:
  explicit TransportClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace detail {
// Whether libcurl's failure to resolve a host (its code and error text) was
// the system refusing a resolver thread or memory, rather than a name that
// does not resolve.
enum class ResolutionRefused { No, Thread, Memory };
ResolutionRefused resolution_refused(CURLcode code, std::string_view detail);
// An IPv4 or IPv6 address in text (no brackets), which needs no lookup.
bool address_literal(std::string_view host);
}  // namespace detail

}  // namespace client::http
