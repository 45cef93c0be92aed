#include "client/http/transport_client.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/http/error.hpp"
#include "client/http/headers.hpp"
#include "client/http/url.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fault.hpp"
#include "runtime/fork.hpp"
#include "runtime/runtime.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/openssl_error.hpp"
#include "util/redact.hpp"
#include "util/text.hpp"

namespace client::http {

namespace {

using kernel_error::Error;
using retry::FailureKind;
using retry::TransportFailure;

Error build_error(std::string message) { return Error::invalid_argument().message(message); }

bool refused(const Error& error) { return error.code == kernel_error::ErrorCode::ResourceExhausted; }

// The failure to read TLS material: refused memory as it is, else the input's
// fault, told under `what`.
Error input_error(Error error, std::string_view what) {
  if (refused(error)) return error;
  return build_error(fmt::format("{}: {}", what, error.message_text));
}

using util::runtime::fork::CriticalSection;
using util::runtime::fork::guarded;

// Frees a C library's object with its own function (OpenSSL's work, also
// where curl closes a connection).
template <auto free_fn>
struct Freer {
  template <typename T>
  void operator()(T* object) const {
    CriticalSection section;
    free_fn(object);
  }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;

// OpenSSL's error queue, read as every piece of the kernel reads it.
constexpr auto openssl_refused_memory = &util::openssl::refused_memory;
constexpr auto last_openssl_error = &util::openssl::last_error;

// OpenSSL's failure to read or use what it was given: refused memory when
// OpenSSL says so, or records nothing (it had no memory to record why), else
// the input's fault. The queue is emptied.
Error unreadable() {
  std::string reason = last_openssl_error();
  if (openssl_refused_memory() || reason.empty()) return util::runtime::out_of_memory("reading certificates and keys");
  return build_error(std::move(reason));
}

// Never prompt on a terminal for a pass phrase.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// Every certificate of a PEM bundle, in order; other PEM blocks are skipped.
Result<std::vector<X509Ptr>> read_certificates(std::string_view pem) {
  CriticalSection section;
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ERR_clear_error();
    return Err(util::runtime::out_of_memory("reading certificates"));
  }
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr)) certs.emplace_back(cert);
  // The end of the input is a missing start line; anything else stopped the reading.
  unsigned long last = ERR_peek_last_error();
  if (!(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) return Err(unreadable());
  ERR_clear_error();
  return certs;
}

std::string bytes_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Far above any bundle of certificates.
constexpr std::size_t kMaxCertificateFileBytes = std::size_t{16} << 20;

Result<std::string> read_file(const std::filesystem::path& path) {
  auto read = util::file::read_regular_file(path.string(), {.max_bytes = kMaxCertificateFileBytes});
  if (!read) return Err(Error::io().message(std::move(read).error()));
  return *std::move(read);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto value = env_value(name)) return value;
  return std::nullopt;
}

// Whole milliseconds, at least 1: curl reads 0 as "no limit".
long clamp_ms(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return 1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct TransportClient::State {
  long connect_timeout_ms = 0;
  long read_timeout_ms = 0;
  std::size_t max_idle_connections = 0;
  std::string user_agent;
  long max_redirects = 0;
  bool verify_peer = true;
  bool verify_host = true;
  std::vector<X509Ptr> extra_roots;
  std::vector<X509Ptr> client_chain;  // leaf first
  PkeyPtr client_key;
  // Configured proxy (replaces the environment entirely) ...
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_username;
  std::string proxy_password;
  std::string no_proxy;
  // ... or the environment's, read once when the client is built.
  std::optional<std::string> env_http_proxy;
  std::optional<std::string> env_https_proxy;
  // The proxies' passwords and user info, which libcurl's messages may quote.
  std::vector<std::string> proxy_secrets;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // The sockets of this client's connections, with their addresses
  // ("local>peer") once connected: how the socket of a reused connection is
  // found before its request goes out.
  struct Socket {
    curl_socket_t fd;
    std::string addresses;
  };
  std::mutex sockets_mutex;
  std::vector<Socket> sockets;

  // libcurl looks through the pool's connections to one destination, those
  // other transfers use included, and reads their host names; a transfer
  // that takes a pooled connection replaces its host names without the
  // share's lock. Where another thread reads them then, it reads freed memory
  // (libcurl 8.14). The transfers of one client look for connections one at a time.
  std::mutex connecting;

  ~State() {
    CriticalSection section;
    // libcurl sets SIGPIPE to "ignore" and back while it closes a share's
    // connections with a handle of its own that lacks NOSIGNAL (8.x: for each
    // pooled connection; 7.88: when no transfer ever ran on the share). One
    // clean-up at a time, so that none takes another's "ignore" for the
    // setting to restore.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    if (share) curl_share_cleanup(share);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<TransportClient::State*>(user)->share_locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<TransportClient::State*>(user)->share_locks[data].unlock();
}

// "address:port" of a socket address, as curl writes it.
std::string address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
  }
  return fmt::format("{}:{}", host, port);
}

// "local>peer" of a connected socket; empty before it is connected.
std::string socket_addresses(curl_socket_t fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
    return {};
  return address_text(local) + ">" + address_text(peer);
}

int on_socket_closing(void* user, curl_socket_t fd) {
  auto* state = static_cast<TransportClient::State*>(user);
  {
    std::lock_guard lock(state->sockets_mutex);
    std::erase_if(state->sockets, [fd](const auto& socket) { return socket.fd == fd; });
  }
  return ::close(fd);
}

// Adds the caller's roots to the store curl filled with the system's, and
// installs the client identity.
CURLcode configure_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* state = static_cast<const TransportClient::State*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // A root already present is no fault; one the store had no memory for is.
  for (const X509Ptr& root : state->extra_roots)
    if (X509_STORE_add_cert(store, root.get()) != 1 && openssl_refused_memory()) return CURLE_OUT_OF_MEMORY;
  ERR_clear_error();
  if (state->client_key) {
    if (SSL_CTX_use_certificate(ctx, state->client_chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (std::size_t i = 1; i < state->client_chain.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, state->client_chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_use_PrivateKey(ctx, state->client_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// The multi handles that transfers run on, kept from one request to the next.
//
// libcurl sets SIGPIPE to "ignore" and back around some of its clean-ups:
// around an easy handle's without NOSIGNAL, and in libcurl 7 around every
// multi handle's (the closing handle of the multi's own connection cache
// never gets NOSIGNAL). Two threads doing that at once can leave "ignore" in
// place of the host's setting, and a host thread that sets SIGPIPE meanwhile
// loses its setting. An easy handle gets NOSIGNAL before anything else, so its
// clean-up is quiet. In libcurl 7 a multi handle, once made, is never cleaned
// up: a request takes an idle one or makes one, and gives it back; there are
// never more of them than requests once in flight together. Nowhere later is
// a clean-up safe either: an elastic pool thread ends while the host's threads
// run, and at exit the host's threads (and atexit handlers) may still run; so
// at exit they are left to the system. In libcurl 8 (8.14) a multi handle
// keeps the TLS connections it is shutting down, which an idle one would hold
// open, and its clean-up is quiet once a handle with NOSIGNAL was added to it:
// it is cleaned up after its transfer, as it always was. A forked child starts
// with no idle multi handle and never touches the parent's.
// (Easy handles are not kept: after a transfer that libcurl 7.88 was refused
// memory in, a reset handle may corrupt the heap on its next transfer.)
struct KeptMulti {
  CURLM* multi = nullptr;
  bool added = false;  // a transfer was added to it
  KeptMulti* next = nullptr;
};

struct IdleMultis {
  std::mutex mutex;
  KeptMulti* first = nullptr;
};

// An idle multi handle, or a new one; null when memory was refused.
KeptMulti* take_multi() {
  try {
    auto& idle = util::runtime::fork::per_process<IdleMultis>();
    std::lock_guard lock(idle.mutex);
    if (KeptMulti* kept = idle.first) {
      idle.first = kept->next;
      return kept;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* made = new (std::nothrow) KeptMulti;
  if (!made) return nullptr;
  made->multi = guarded([] { return curl_multi_init(); });
  if (!made->multi) {
    delete made;
    return nullptr;
  }
  return made;
}

// Gives back a multi handle that no transfer is on any more.
struct GiveBack {
  void operator()(KeptMulti* kept) const noexcept {
    static const bool cleaned_after_use = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    if (kept->added && cleaned_after_use) {
      guarded([&] { return curl_multi_cleanup(kept->multi); });
      delete kept;
      return;
    }
    // Made at the take; asks for no memory here.
    auto& idle = util::runtime::fork::per_process<IdleMultis>();
    std::lock_guard lock(idle.mutex);
    kept->next = idle.first;
    idle.first = kept;
  }
};

// A new easy handle whose clean-up leaves SIGPIPE alone; null when memory
// was refused.
CURL* quiet_easy() {
  CriticalSection section;
  CURL* easy = curl_easy_init();
  if (easy && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) != CURLE_OK) return nullptr;  // left as it is
  return easy;
}

struct Transfer {
  CURL* easy = nullptr;
  bool follows_redirects = false;
  bool may_leave_origin = false;
  // Why a redirect was not followed: its status and target origin, never the target's path or query.
  std::optional<std::string> refused_redirect;
  bool any_sent = false;  // the request of some hop (redirects included) went out
  bool hop_sent = false;  // the request of the current hop went out
  bool head_complete = false;
  bool resend_refused = false;
  TransportClient::State* client = nullptr;
  bool hop_connected = false;  // a new connection was opened for the current hop
  bool unread_input = false;   // the reused connection held input: the hop's request was not sent
  bool out_of_memory = false;  // the system refused memory for the answer's head or body
  int socket_errno = 0;        // why the system refused the last socket
  std::size_t max_body = 0;
  std::size_t body_bytes = 0;  // of the current hop, collected or handed to the sink
  const std::function<bool(std::string_view)>* body_sink = nullptr;
  const std::stop_token* stop = nullptr;  // once requested, no request goes out
  bool body_too_large = false;
  bool redirected = false;        // the hop's head came and libcurl may follow it
  bool connection_found = false;  // the hop's connection: a socket opened, or a pooled one handed over
  bool answer_started = false;    // a status line of the hop's answer came
  std::uint16_t status = 0;
  Headers headers;
  std::string body;

  // The client's `connecting` lock while this transfer's step holds it.
  std::unique_lock<std::mutex>* connecting = nullptr;

  // Whether libcurl may look for a connection in the next step: before it
  // has the hop's connection, after a redirect, and while a sent request
  // waits for its answer (curl resends it on a fresh connection when a reused
  // one ends first); not during a handshake or while the answer arrives.
  bool may_connect() const { return !connection_found || redirected || (hop_sent && !answer_started); }
};

// Opens a connection's socket as libcurl would, and keeps it on the client's
// list; a refusal's reason is kept for the error, which libcurl's text lacks.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  // Close-on-exec from its creation: no child the host starts holds a connection.
  curl_socket_t fd =
      util::above_standard_streams(::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol));
  if (fd == CURL_SOCKET_BAD) {
    transfer->socket_errno = errno;
    return CURL_SOCKET_BAD;
  }
  try {
    std::lock_guard lock(transfer->client->sockets_mutex);
    transfer->client->sockets.push_back({fd, {}});
  } catch (const std::bad_alloc&) {
    ::close(fd);
    transfer->socket_errno = ENOMEM;
    return CURL_SOCKET_BAD;
  }
  transfer->hop_connected = true;
  transfer->connection_found = true;
  transfer->redirected = false;  // the redirect's new hop has its connection
  return fd;
}

// Whether a reused connection holds input before its request goes out: bytes
// its peer sent after the last answer (in the socket, or in the TLS layer),
// or its end. A socket that cannot be found counts as holding input.
bool holds_unread_input(const Transfer& transfer, const std::string& addresses) {
  std::optional<curl_socket_t> fd;
  {
    std::lock_guard lock(transfer.client->sockets_mutex);
    for (auto& socket : transfer.client->sockets) {
      if (socket.addresses.empty()) socket.addresses = socket_addresses(socket.fd);
      if (socket.addresses == addresses) fd = socket.fd;
    }
  }
  if (!fd) return true;
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals &&
      guarded([&] { return SSL_has_pending(static_cast<SSL*>(tls->internals)); }) == 1)
    return true;
  pollfd entry{*fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

int on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  CriticalSection::Pause pause;
  auto* transfer = static_cast<Transfer*>(user);
  // The connection may have come up after the stop: its request is not sent.
  if (transfer->stop->stop_requested()) return CURL_PREREQFUNC_ABORT;
  // curl sends a request again on a fresh connection when a reused one died
  // before any answer; the first copy may have reached the server.
  if (transfer->hop_sent) {
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // What waits on a reused connection would be read as this request's answer:
  // the connection is closed instead, the request not sent.
  const bool reused = !std::exchange(transfer->hop_connected, false);
  transfer->connection_found = true;
  try {
    if (reused && holds_unread_input(*transfer, fmt::format("{}:{}>{}:{}", local_ip, local_port, peer_ip, peer_port))) {
      transfer->unread_input = true;
      return CURL_PREREQFUNC_ABORT;
    }
  } catch (const std::bad_alloc&) {
    transfer->unread_input = true;
    return CURL_PREREQFUNC_ABORT;
  }
  transfer->any_sent = true;
  transfer->hop_sent = true;
  transfer->head_complete = false;
  transfer->redirected = false;
  transfer->answer_started = false;
  transfer->status = 0;
  transfer->headers.clear();
  transfer->body.clear();
  transfer->body_bytes = 0;
  return CURL_PREREQFUNC_OK;
}

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A URL's origin as "scheme://host:port" (the port always written), parsed as
// libcurl parses a redirect's target; relative to `base` when given.
std::optional<std::string> url_origin(const char* base, const std::string& url) {
  std::unique_ptr<CURLU, Freer<curl_url_cleanup>> parsed(curl_url());
  if (!parsed) return std::nullopt;
  if (base && curl_url_set(parsed.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
  const unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(parsed.get(), which[i], &value, i == 2 ? CURLU_DEFAULT_PORT : 0);
    if (value) parts[i] = value;
    curl_free(value);
    if (rc != CURLUE_OK && i < 2) return std::nullopt;
  }
  return fmt::format("{}://{}:{}", util::text::to_ascii_lower(parts[0]), util::text::to_ascii_lower(parts[1]),
                     parts[2]);
}

// Refuses, and records why, a redirect that just arrived and leads out of
// the current origin to a web address: libcurl would follow it with the
// request's headers (all but Authorization) and, on 307 and 308, its body.
// Other schemes libcurl refuses by itself.
bool refuse_redirect(Transfer& transfer) {
  if (!transfer.follows_redirects || transfer.may_leave_origin) return false;
  if (transfer.status < 300 || transfer.status > 399) return false;
  auto location = std::find_if(transfer.headers.begin(), transfer.headers.end(), [](const auto& header) {
    return util::text::equals_ignore_ascii_case(header.first, "location");
  });
  if (location == transfer.headers.end()) return false;
  char* current = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current);
  std::optional<std::string> here = current ? url_origin(nullptr, current) : std::nullopt;
  std::optional<std::string> there = url_origin(current, location->second);
  if (there && !there->starts_with("http://") && !there->starts_with("https://")) return false;
  if (here && there && *here == *there) return false;
  transfer.refused_redirect =
      there ? fmt::format("redirect not followed: HTTP {} to another origin, {}", transfer.status, *there)
            : fmt::format("redirect not followed: HTTP {} to a location that cannot be read", transfer.status);
  return true;
}

std::size_t take_header(Transfer* transfer, char* data, std::size_t bytes) {
  std::string_view line(data, bytes);
  std::size_t total = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (transfer->head_complete) return total;  // trailers
  if (line.starts_with("HTTP/")) {
    transfer->answer_started = true;
    transfer->headers.clear();
    transfer->status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned value = 0;
      bool digits = true;
      for (char c : line.substr(space + 1, 3)) {
        digits = digits && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      transfer->status = digits ? static_cast<std::uint16_t>(value) : 0;
    }
    return total;
  }
  if (line.empty()) {
    if (refuse_redirect(*transfer)) return 0;  // curl ends the transfer
    if (transfer->status >= 200) {
      transfer->head_complete = true;
      transfer->redirected = transfer->follows_redirects && transfer->status >= 300 && transfer->status <= 399;
      transfer->hop_sent = false;  // a redirect's next hop starts unsent
    }
    return total;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  transfer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blank(line.substr(colon + 1))));
  return total;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  CriticalSection::Pause pause;
  auto* transfer = static_cast<Transfer*>(user);
  // No exception may pass through libcurl: refused memory ends the transfer.
  try {
    return take_header(transfer, data, size * count);
  } catch (const std::bad_alloc&) {
    transfer->out_of_memory = true;
    return 0;
  }
}

// Announced body sizes beyond this are not trusted for a reservation.
constexpr std::size_t kMaxBodyReservation = std::size_t{256} << 20;

// The body size the head announces; absent when the body arrives encoded
// (the announced size is then the encoded one) or no plausible size is given.
std::optional<std::size_t> announced_body_size(const Headers& headers) {
  std::optional<std::size_t> size;
  for (const auto& [name, value] : headers) {
    if (util::text::equals_ignore_ascii_case(name, "content-encoding")) return std::nullopt;
    if (!util::text::equals_ignore_ascii_case(name, "content-length")) continue;
    std::size_t parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    size = parsed;
  }
  if (size && *size > kMaxBodyReservation) return std::nullopt;
  return size;
}

std::size_t take_body(Transfer& transfer, char* data, std::size_t bytes) {
  util::runtime::fault_points::pass(util::runtime::fault_points::Point::AnswerBody);
  if (bytes > transfer.max_body - transfer.body_bytes) {
    transfer.body_too_large = true;
    return 0;  // curl ends the transfer
  }
  transfer.body_bytes += bytes;
  if (transfer.body_sink && transfer.status >= 200 && transfer.status <= 299)
    return (*transfer.body_sink)(std::string_view(data, bytes)) ? bytes : 0;
  // One allocation of the final size: growing by doubling copies the body
  // several times and leaves up to half of the last buffer unused.
  if (transfer.body.empty())
    if (auto announced = announced_body_size(transfer.headers))
      transfer.body.reserve(std::min(*announced, transfer.max_body));
  transfer.body.append(data, bytes);
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  CriticalSection::Pause pause;  // the body's consumer may wait
  auto* transfer = static_cast<Transfer*>(user);
  // ... and no other transfer's search for a connection waits for it.
  if (!transfer->redirected && transfer->connecting && transfer->connecting->owns_lock())
    transfer->connecting->unlock();
  // No exception may pass through libcurl: refused memory ends the transfer.
  try {
    return take_body(*transfer, data, size * count);
  } catch (const std::bad_alloc&) {
    transfer->out_of_memory = true;
    return 0;
  }
}

}  // namespace

bool detail::address_literal(std::string_view host) {
  char text[INET6_ADDRSTRLEN + 1];  // no allocation: memory may have just been refused
  if (host.empty() || host.size() >= sizeof text) return false;
  host.copy(text, host.size());
  text[host.size()] = '\0';
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

detail::ResolutionRefused detail::resolution_refused(CURLcode code, std::string_view detail) {
  if (code != CURLE_COULDNT_RESOLVE_HOST && code != CURLE_COULDNT_RESOLVE_PROXY) return ResolutionRefused::No;
  // libcurl's threaded resolver reports a thread it could not start as a
  // name that did not resolve, told apart only by its text.
  if (detail.starts_with("getaddrinfo() thread failed to start")) return ResolutionRefused::Thread;
  // An address needs no lookup: libcurl fails to "resolve" one only when it
  // is refused memory for the result.
  for (std::string_view prefix : {"Could not resolve host: ", "Could not resolve proxy: "})
    if (detail.starts_with(prefix) && address_literal(detail.substr(prefix.size()))) return ResolutionRefused::Memory;
  return ResolutionRefused::No;
}

namespace {

// Failures after the head arrived that concern only the body.
bool is_body_failure(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
      return true;
    default:
      return false;
  }
}

// Failures with no byte of the request sent: TCP, TLS handshake, proxy tunnel.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Failures while sending the request or receiving the answer's head.
bool is_request_failure(CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// `os_errno` is the system's error of a failed connect (0 when none).
TransportFailure classify(CURLcode code, const Transfer& transfer, const char* detail, long os_errno) {
  TransportFailure failure;
  std::string summary = curl_easy_strerror(code);
  failure.text = detail && *detail ? std::string(detail) : summary;
  failure.causes = {summary};
  if (transfer.resend_refused) {
    failure.kind = FailureKind::Request;
    failure.text = "connection closed before an answer arrived";
  } else if (transfer.unread_input) {
    // After a redirect an earlier hop's request did reach a server.
    failure.kind = transfer.any_sent ? FailureKind::Request : FailureKind::Connect;
    failure.text = "a pooled connection held input before the request was sent";
  } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    failure.kind = FailureKind::NameResolution;
  } else if (!transfer.hop_sent && is_connect_failure(code)) {
    failure.kind = transfer.any_sent ? FailureKind::Request : FailureKind::Connect;
    // libcurl's text leaves out why the system refused ("Too many open files").
    if (code == CURLE_COULDNT_CONNECT && os_errno > 0 && os_errno <= INT_MAX) {
      std::string reason = std::strerror(static_cast<int>(os_errno));
      if (failure.text.find(reason) == std::string::npos) failure.text += fmt::format(" ({})", reason);
    }
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    failure.kind = FailureKind::Timeout;
  } else if (transfer.hop_sent && is_request_failure(code)) {
    failure.kind = FailureKind::Request;
  } else {
    failure.kind = FailureKind::Other;
  }
  return failure;
}

// A libcurl message without the user info of URLs and the proxies' secrets.
std::string redact_message(const TransportClient::State& state, std::string_view message) {
  const std::vector<std::string_view> secrets(state.proxy_secrets.begin(), state.proxy_secrets.end());
  return util::redact::Redactor(secrets).apply(util::redact::redact_userinfo(message));
}

std::string header_line(const std::string& name, const std::string& value) {
  // "Name;" is how curl is told to send a header with an empty value.
  return value.empty() ? name + ";" : name + ": " + value;
}

// Runs the transfer on `kept`'s multi handle to its end; nullopt when `stop`
// or the process's exit ended it first.
std::optional<CURLcode> run_transfer(KeptMulti& kept, Transfer& transfer, std::stop_token stop,
                                     std::stop_token exiting, char* error_buffer) {
  CURLM* multi = kept.multi;
  CURL* easy = transfer.easy;
  if (CURLMcode added = guarded([&] { return curl_multi_add_handle(multi, easy); }); added != CURLM_OK) {
    std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(added));
    return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  kept.added = true;
  std::optional<CURLcode> result = CURLE_OK;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    std::stop_callback wake_at_exit(exiting, [multi] { curl_multi_wakeup(multi); });
    util::runtime::BlockingScope blocking;
    int running = 1;
    while (true) {
      util::runtime::park_if_exit_passed();
      // A stop that woke the poll is seen before curl may send anything more.
      if (stop.stop_requested() || exiting.stop_requested()) {
        result.reset();
        break;
      }
      // Connections, handshakes and TLS records: OpenSSL's work, between waits.
      // A step does not wait (but for a body's consumer, which runs without
      // the lock): one that may look for a connection holds up the others'
      // searches for a moment only.
      std::unique_lock connecting(transfer.client->connecting, std::defer_lock);
      if (transfer.may_connect()) connecting.lock();
      transfer.connecting = &connecting;
      CURLMcode mc = guarded([&] { return curl_multi_perform(multi, &running); });
      transfer.connecting = nullptr;
      if (connecting.owns_lock()) connecting.unlock();
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  guarded([&] { return curl_multi_remove_handle(multi, easy); });
  return result;
}

// Why libcurl must not be handed this request; nullopt when it may. Every
// text that goes onto the request line or into a header is checked here, at
// the last step, whoever built it: a CR, LF or NUL would end its line (or
// cut it), and a head over libcurl's cap would fail as refused memory.
std::optional<std::string> unsendable(const HttpRequest& request, const TransportClient::State& s) {
  if (header_name_problem(request.method)) return "invalid HTTP method";
  if (std::any_of(request.url.begin(), request.url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return "invalid character in the URL";
  constexpr std::size_t limit = kMaxRequestHeadBytes;
  const auto over = [&](std::string_view what, std::size_t size) {
    return fmt::format("{} {} bytes long, over the limit of {} bytes", what, size, limit);
  };
  if (request.url.size() > limit) return over("the URL is", request.url.size());
  std::size_t head = request.url.size() + s.user_agent.size();
  // "Proxy-Authorization: Basic " and the Base64 form of "user:password".
  if (s.proxy_username) head += 32 + (s.proxy_username->size() + s.proxy_password.size() + 3) / 3 * 4;
  for (const auto& [name, value] : request.headers) {
    if (auto problem = header_name_problem(name)) return problem;
    if (auto problem = header_value_problem(value)) return problem;
    if (value.size() > limit)
      return over(fmt::format("the value of the header {} is", util::text::debug_quote(name)), value.size());
    head += name.size() + value.size() + 4;
  }
  if (head > limit) return over("the URL and headers together are", head);
  return std::nullopt;
}

}  // namespace

TransportClient::TransportClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
TransportClient::~TransportClient() = default;

std::string TransportClient::tls_backend() {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version ? info->ssl_version : "none";
}

std::string TransportClient::debug_string() const {
  return fmt::format("TransportClient {{ tls_backend: {}, max_redirects: {} }}", util::text::debug_quote(tls_backend()),
                     state_->max_redirects);
}

Result<std::shared_ptr<TransportClient>> TransportClient::build(const HttpClientConfig& config,
                                                                 RedirectPolicy policy) {
  global_init();
  auto state = std::make_unique<State>();
  state->connect_timeout_ms = clamp_ms(config.connect_timeout);
  state->read_timeout_ms = clamp_ms(config.read_timeout);
  state->max_idle_connections = config.max_connections_per_host;
  state->user_agent = config.user_agent;
  state->max_redirects = std::max(policy.max_redirects, 0L);

  const TlsConfig& tls = config.tls;
  auto org_id_field = [&] {
    return config.org_id ? logging::Field::debug("org_id", *config.org_id)
                         : logging::Field::verbatim("org_id", "none");
  };
  if (tls.enabled == false) logging::warn("TLS is disabled — connections will use plain HTTP");
  if (tls.allow_self_signed == true) {
    logging::warn(
        "TLS certificate validation is disabled — this is insecure and should only be used in development. "
        "Note: plexwire does not distinguish self-signed from fully unvalidated; this disables ALL certificate "
        "validation.",
        {org_id_field()});
    state->verify_peer = false;
    state->verify_host = false;
  }
  if (tls.allow_hostname_mismatch == true) {
    logging::warn("TLS hostname verification is disabled — this is insecure and should only be used in development",
                  {org_id_field()});
    state->verify_host = false;
  }

  if (tls.trusted_certificate_path) {
    const std::string path = tls.trusted_certificate_path->string();
    auto content = read_file(*tls.trusted_certificate_path);
    if (!content)
      return Err(build_error(fmt::format("Failed to read TLS certificate '{}': {}", path, content.error().message_text)));
    auto certs = read_certificates(*content);
    if (!certs) return Err(input_error(std::move(certs).error(), fmt::format("Invalid PEM certificate '{}'", path)));
    if (certs->empty())
      return Err(build_error(fmt::format("Invalid PEM certificate '{}': no certificates found in file", path)));
    logging::debug(fmt::format("Added {} custom CA certificate(s) from: {}", certs->size(), path));
    std::move(certs->begin(), certs->end(), std::back_inserter(state->extra_roots));
  }
  if (tls.trusted_certificate_pem) {
    auto certs = read_certificates(bytes_text(*tls.trusted_certificate_pem));
    if (!certs) return Err(input_error(std::move(certs).error(), "Invalid PEM bytes in TlsConfig.custom_ca_cert"));
    if (certs->empty()) return Err(build_error("Invalid PEM bytes in TlsConfig.custom_ca_cert: no certificates found"));
    logging::debug(fmt::format("Added {} custom CA certificate(s) from in-memory bytes ({} bytes)", certs->size(),
                               tls.trusted_certificate_pem->size()));
    std::move(certs->begin(), certs->end(), std::back_inserter(state->extra_roots));
  }

  if (tls.client_cert_pem && tls.client_key_pem) {
    std::string pem = bytes_text(*tls.client_key_pem);
    if (pem.empty() || pem.back() != '\n') pem += '\n';
    pem += bytes_text(*tls.client_cert_pem);
    constexpr std::string_view identity = "Invalid mTLS client certificate/key in TlsConfig.client_cert_pem/client_key_pem";
    auto identity_error = [&](std::string reason) { return Err(build_error(fmt::format("{}: {}", identity, reason))); };
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(bio ? guarded([&] { return PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr); })
                    : nullptr);
    if (!key) return Err(input_error(unreadable(), identity));
    auto chain = read_certificates(pem);
    if (!chain) return Err(input_error(std::move(chain).error(), identity));
    if (chain->empty()) return identity_error("no certificate found");
    if (guarded([&] { return X509_check_private_key(chain->front().get(), key.get()); }) != 1) {
      Error error = unreadable();
      return refused(error) ? Err(std::move(error)) : identity_error("the private key does not match the certificate");
    }
    state->client_chain = std::move(*chain);
    state->client_key = std::move(key);
    logging::debug(fmt::format("Configured mTLS client identity ({} cert bytes)", tls.client_cert_pem->size()));
  } else if (tls.client_key_pem) {
    return Err(build_error(
        "TlsConfig.client_key_pem is set without client_cert_pem; mTLS requires both the client certificate and its "
        "private key"));
  } else if (tls.client_cert_pem) {
    return Err(build_error(
        "TlsConfig.client_cert_pem is set without client_key_pem; mTLS requires both the client certificate and its "
        "private key"));
  }

  const ProxyConfig& proxy = config.proxy;
  if (!proxy.url) {
    if (proxy.username) logging::warn("Proxy credentials provided but no proxy URL set; credentials will be ignored");
    if (proxy.bypass_hosts)
      logging::warn(
          "Proxy bypass_hosts provided but no proxy URL set; bypass list will be ignored (env var NO_PROXY is "
          "unaffected)");
    logging::debug("HTTP client using default proxy behavior (env vars)");
    state->env_https_proxy = first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    // A web server may set HTTP_PROXY from a request's "Proxy:" header in a
    // CGI environment, so the upper-case name is not trusted there.
    state->env_http_proxy = env_value("REQUEST_METHOD")
                                ? first_env({"http_proxy", "all_proxy", "ALL_PROXY"})
                                : first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    state->no_proxy = first_env({"no_proxy", "NO_PROXY"}).value_or("");
  } else {
    const std::string& url = *proxy.url;
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return Err(build_error(fmt::format("Proxy URL must use http:// or https:// scheme, got: '{}'",
                                         util::redact::redact_userinfo(url))));
    CURLU* parsed = curl_url();
    CURLUcode rc = parsed ? curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (parsed) curl_url_cleanup(parsed);
    if (rc != CURLUE_OK)
      return Err(build_error(
          fmt::format("Invalid proxy URL '{}': {}", util::redact::redact_userinfo(url), curl_url_strerror(rc))));
    state->proxy_url = url;
    if (proxy.username) {
      if (url.find('@') != std::string::npos)
        logging::warn(
            "Proxy URL contains embedded credentials, but explicit username/password are also set; explicit "
            "credentials take precedence");
      state->proxy_username = *proxy.username;
      state->proxy_password = proxy.password.value_or("");
    } else if (proxy.password) {
      logging::warn("Proxy password provided without username; password will be ignored");
    }
    if (proxy.bypass_hosts) {
      std::string cleaned;
      std::string_view rest = *proxy.bypass_hosts;
      for (bool first = true;; first = false) {
        std::size_t comma = rest.find(',');
        if (!first) cleaned += ',';
        cleaned += util::text::trim_unicode(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      state->no_proxy = cleaned;
    }
    logging::debug(fmt::format("HTTP client configured with proxy: {} (bypass_hosts: {})",
                               util::redact::redact_userinfo(url),
                               proxy.bypass_hosts ? util::text::debug_quote(*proxy.bypass_hosts) : "none"));
  }

  // Texts libcurl is handed as options of their own and puts on a line (the
  // User-Agent; a proxy's URL on its CONNECT line); a proxy's user info is
  // sent Base64-encoded. No proxy URL is quoted: it may hold user info.
  if (header_value_problem(state->user_agent)) return Err(build_error("invalid User-Agent: failed to parse header value"));
  for (const auto& [text, what] : {std::pair{&state->proxy_url, "proxy URL"},
                                   std::pair{&state->env_http_proxy, "proxy URL from the environment"},
                                   std::pair{&state->env_https_proxy, "proxy URL from the environment"}})
    if (*text && header_value_problem(**text)) return Err(build_error(fmt::format("invalid {}: a control character", what)));

  for (const auto& proxy_url : {state->proxy_url, state->env_http_proxy, state->env_https_proxy})
    if (proxy_url) state->proxy_secrets.emplace_back(util::redact::userinfo(*proxy_url));
  state->proxy_secrets.push_back(state->proxy_password);

  std::string backend = tls_backend();
  if (!backend.starts_with("OpenSSL"))
    return Err(build_error(fmt::format("Failed to create HTTP client: libcurl uses {} rather than OpenSSL", backend)));
  // Refused memory is no fault of the settings: ResourceExhausted, not InvalidArgument.
  const auto refused = [] { return Err(util::runtime::out_of_memory("creating the HTTP client")); };
  if (!util::runtime::fault_points::take(util::runtime::fault_points::Point::CurlHandle))
    state->share = curl_share_init();
  if (!state->share) return refused();
  State* raw = state.get();
  CURLSHcode sc = curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, share_lock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(state->share, CURLSHOPT_USERDATA, raw);
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    if (sc == CURLSHE_OK) sc = curl_share_setopt(state->share, CURLSHOPT_SHARE, data);
  if (sc == CURLSHE_NOMEM) return refused();
  if (sc != CURLSHE_OK)
    return Err(build_error(fmt::format("Failed to create HTTP client: {}", curl_share_strerror(sc))));
  return std::shared_ptr<TransportClient>(new TransportClient(std::move(state)));
}

Result<SendOutcome> TransportClient::send(const HttpRequest& request, std::stop_token stop) const {
  const State& s = *state_;
  // The process's exit ends every request in flight, whoever waits for it.
  std::stop_token exiting = util::runtime::exit_stop_token();
  if (stop.stop_requested() || exiting.stop_requested()) return Err(request_cancelled());

  if (auto problem = unsendable(request, s)) return Err(build_error(fmt::format("Failed to build request: {}", *problem)));
  // The request as errors name it: method and origin, never a path, query or user info.
  const auto named = [&] {
    return fmt::format("{} {}", request.method, url_origin(nullptr, request.url).value_or("<unreadable URL>"));
  };
  const bool handle_refused = util::runtime::fault_points::take(util::runtime::fault_points::Point::CurlHandle);
  std::unique_ptr<KeptMulti, GiveBack> kept(handle_refused ? nullptr : take_multi());
  std::unique_ptr<CURL, Freer<curl_easy_cleanup>> easy(kept ? quiet_easy() : nullptr);
  if (!easy) return Err(util::runtime::out_of_memory(fmt::format("creating the transfer of {}", named())));
  CURL* h = easy.get();
  CURLM* multi = kept->multi;
  Transfer transfer;
  transfer.easy = h;
  transfer.client = const_cast<State*>(&s);
  transfer.follows_redirects = s.max_redirects > 0;
  transfer.may_leave_origin = request.may_leave_origin;
  transfer.max_body = request.max_body_bytes;
  if (request.body_sink) transfer.body_sink = &request.body_sink;
  transfer.stop = &stop;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, Freer<curl_slist_free_all>> header_list;
  bool has_content_type = false;
  bool header_refused = false;  // out of memory: the request never goes without it
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      header_list.release();
      header_list.reset(next);
    } else {
      header_refused = true;
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (util::text::equals_ignore_ascii_case(name, "content-type")) has_content_type = true;
    append(header_line(name, value));
  }
  // Neither an "Expect: 100-continue" round trip nor curl's default form type.
  append("Expect:");
  if (!has_content_type) append("Content-Type:");
  if (header_refused) return Err(util::runtime::out_of_memory(fmt::format("building the headers of {}", named())));

  // libcurl copies the texts it is given and may refuse a value: a refused
  // option would leave the request without it (no URL, another method, no
  // proxy), so the request ends there, naming the first one refused.
  const char* refused_option = nullptr;
  CURLcode refusal = CURLE_OK;
  auto set = [&](const char* option, CURLcode code) {
    if (code != CURLE_OK && !refused_option) {
      refused_option = option;
      refusal = code;
    }
  };
  if (util::runtime::fault_points::take(util::runtime::fault_points::Point::CurlOption))
    set("CURLOPT_URL", CURLE_OUT_OF_MEMORY);
#define KERNEL_SETOPT(option, value) set(#option, curl_easy_setopt(h, option, value))
  KERNEL_SETOPT(CURLOPT_URL, request.url.c_str());
  KERNEL_SETOPT(CURLOPT_PROTOCOLS_STR, "http,https");
  KERNEL_SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  KERNEL_SETOPT(CURLOPT_FOLLOWLOCATION, s.max_redirects > 0 ? 1L : 0L);
  KERNEL_SETOPT(CURLOPT_MAXREDIRS, s.max_redirects);
  KERNEL_SETOPT(CURLOPT_UNRESTRICTED_AUTH, 0L);
  KERNEL_SETOPT(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  KERNEL_SETOPT(CURLOPT_NOSIGNAL, 1L);
  KERNEL_SETOPT(CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  KERNEL_SETOPT(CURLOPT_TIMEOUT_MS, request.timeout ? clamp_ms(*request.timeout) : s.read_timeout_ms);
  KERNEL_SETOPT(CURLOPT_USERAGENT, s.user_agent.c_str());
  KERNEL_SETOPT(CURLOPT_ACCEPT_ENCODING, "gzip");
  KERNEL_SETOPT(CURLOPT_SHARE, s.share);
  if (s.max_idle_connections == 0) KERNEL_SETOPT(CURLOPT_FORBID_REUSE, 1L);
  KERNEL_SETOPT(CURLOPT_SSL_VERIFYPEER, s.verify_peer ? 1L : 0L);
  KERNEL_SETOPT(CURLOPT_SSL_VERIFYHOST, s.verify_host ? 2L : 0L);
  KERNEL_SETOPT(CURLOPT_PROXY_SSL_VERIFYPEER, s.verify_peer ? 1L : 0L);
  KERNEL_SETOPT(CURLOPT_PROXY_SSL_VERIFYHOST, s.verify_host ? 2L : 0L);
  KERNEL_SETOPT(CURLOPT_SSL_CTX_FUNCTION, configure_ssl_context);
  KERNEL_SETOPT(CURLOPT_SSL_CTX_DATA, const_cast<State*>(&s));
  KERNEL_SETOPT(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  KERNEL_SETOPT(CURLOPT_HTTPHEADER, header_list.get());
  KERNEL_SETOPT(CURLOPT_ERRORBUFFER, error_buffer);
  KERNEL_SETOPT(CURLOPT_PREREQFUNCTION, on_prereq);
  KERNEL_SETOPT(CURLOPT_PREREQDATA, &transfer);
  KERNEL_SETOPT(CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  KERNEL_SETOPT(CURLOPT_OPENSOCKETDATA, &transfer);
  // Kept by the connection, which the client's pool may outlive the transfer with.
  KERNEL_SETOPT(CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
  KERNEL_SETOPT(CURLOPT_CLOSESOCKETDATA, const_cast<State*>(&s));
  KERNEL_SETOPT(CURLOPT_HEADERFUNCTION, on_header);
  KERNEL_SETOPT(CURLOPT_HEADERDATA, &transfer);
  KERNEL_SETOPT(CURLOPT_WRITEFUNCTION, on_body);
  KERNEL_SETOPT(CURLOPT_WRITEDATA, &transfer);

  // The proxy is always set explicitly, so that curl reads no environment itself.
  std::string proxy;
  if (s.proxy_url) {
    proxy = *s.proxy_url;
    if (s.proxy_username) {
      KERNEL_SETOPT(CURLOPT_PROXYUSERNAME, s.proxy_username->c_str());
      KERNEL_SETOPT(CURLOPT_PROXYPASSWORD, s.proxy_password.c_str());
      KERNEL_SETOPT(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  } else {
    std::string scheme = url_scheme(request.url);
    if (scheme == "https" && s.env_https_proxy) proxy = *s.env_https_proxy;
    if (scheme == "http" && s.env_http_proxy) proxy = *s.env_http_proxy;
  }
  KERNEL_SETOPT(CURLOPT_PROXY, proxy.c_str());
  KERNEL_SETOPT(CURLOPT_NOPROXY, s.no_proxy.c_str());

  const std::string& method = request.method;
  if (request.body) {
    KERNEL_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    KERNEL_SETOPT(CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") KERNEL_SETOPT(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    KERNEL_SETOPT(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    KERNEL_SETOPT(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    KERNEL_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    KERNEL_SETOPT(CURLOPT_POSTFIELDS, "");
  } else {
    KERNEL_SETOPT(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

#undef KERNEL_SETOPT
  if (s.max_idle_connections > 0 &&
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                        static_cast<long>(std::min<std::size_t>(s.max_idle_connections, LONG_MAX))) != CURLM_OK)
    set("CURLMOPT_MAXCONNECTS", CURLE_BAD_FUNCTION_ARGUMENT);
  const auto option_failure = [&] {
    if (refusal == CURLE_OUT_OF_MEMORY)
      return util::runtime::out_of_memory(fmt::format("setting {} of {}", refused_option, named()));
    return Error::internal().format("libcurl refused the option {} of {}: {}", refused_option, named(),
                                    curl_easy_strerror(refusal));
  };
  if (refused_option) return Err(option_failure());
  CURLcode result = CURLE_OK;
  const Transfer unsent = transfer;
  for (bool fresh = false;; fresh = true) {
    guarded([] { ERR_clear_error(); });
    std::optional<CURLcode> done =
        util::runtime::fault_points::take(util::runtime::fault_points::Point::CurlTransfer)
            ? std::optional(CURLE_OUT_OF_MEMORY)
            : run_transfer(*kept, transfer, stop, exiting, error_buffer);
    // OpenSSL's refusals come out of libcurl as TLS failures (a CA file it
    // could not read, a handshake that failed); its queue tells them apart.
    bool tls_refused = guarded([] { return openssl_refused_memory(); });
    // A request refused at its last moment because of the stop is cancelled too.
    if (!done || (*done == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) return Err(request_cancelled());
    result = *done;
    if (result != CURLE_OK && tls_refused) result = CURLE_OUT_OF_MEMORY;
    // Refused memory or threads are no network failure: the caller's retry rules do not apply.
    if (transfer.out_of_memory)
      return Err(util::runtime::out_of_memory(fmt::format("receiving the answer to {}", named())));
    if (result == CURLE_OUT_OF_MEMORY || (result == CURLE_COULDNT_CONNECT && transfer.socket_errno == ENOMEM))
      return Err(util::runtime::out_of_memory(fmt::format("sending {}", named())));
    switch (detail::resolution_refused(result, error_buffer)) {
      case detail::ResolutionRefused::Thread:
        return Err(Error::new_(kernel_error::ErrorCode::ResourceExhausted)
                       .format("no thread could be started to resolve the host name of {}", named()));
      case detail::ResolutionRefused::Memory:
        return Err(util::runtime::out_of_memory(fmt::format("resolving the host of {}", named())));
      case detail::ResolutionRefused::No:
        break;
    }
    // A request that met a pooled connection holding input was not sent: it
    // goes out once more, on a new connection. This is no retry of the request.
    if (!transfer.unread_input || transfer.any_sent || fresh) break;
    logging::debug("a pooled connection held input before the request was sent; sending it on a new connection",
                   {{"method", request.method}});
    transfer = unsent;
    error_buffer[0] = '\0';
    set("CURLOPT_FRESH_CONNECT", curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    if (refused_option) return Err(option_failure());
  }

  // libcurl reports a connection that ended inside the answer's head, after
  // its status line, as a complete answer: it is a failure as an empty reply is.
  if (result == CURLE_OK && !transfer.head_complete) {
    result = CURLE_GOT_NOTHING;
    std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", "Connection closed inside the answer's headers");
  }
  if (result == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(code);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return SendOutcome(std::move(response));
  }
  if (transfer.body_too_large) {
    HttpResponse response;
    response.status = transfer.status;
    response.headers = std::move(transfer.headers);
    response.body_error = fmt::format("the answer body exceeds the limit of {} bytes", request.max_body_bytes);
    return SendOutcome(std::move(response));
  }
  if (transfer.refused_redirect)
    return SendOutcome(TransportFailure{FailureKind::Other, std::move(*transfer.refused_redirect), {}});
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno == 0) os_errno = transfer.socket_errno;
  TransportFailure failure = classify(result, transfer, error_buffer, os_errno);
  failure.text = redact_message(s, failure.text);
  bool unfollowable_redirect = transfer.status >= 300 && transfer.status <= 399 &&
                               (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT);
  if (transfer.head_complete && (is_body_failure(result) || unfollowable_redirect)) {
    HttpResponse response;
    response.status = transfer.status;
    response.headers = std::move(transfer.headers);
    if (!unfollowable_redirect) response.body_error = failure.text;
    return SendOutcome(std::move(response));
  }
  return SendOutcome(std::move(failure));
}

}  // namespace client::http
