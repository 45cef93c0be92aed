/*
 * Runs a loopback HTTP server that receives the browser's OAuth redirect and turns it into one
 * `CallbackResult`. `from_listeners` hands the listening sockets, an eventfd and the sending end
 * of a one-slot channel to a blocking task running `run_server`. That loop polls the eventfd, the
 * listeners and the accepted connections, and gives each readable connection to `handle_request`.
 * The first request that carries this login's state, with either a code or a provider error, is
 * sent through the channel, and the loop then ends. `wait_for_code` takes the receiving end once
 * and waits until a deadline. The destructor requests a stop, which wakes the poll through the
 * eventfd, and then waits for the task.
 */
#include "auth/oauth/callback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace auth::oauth::callback {

// Both pages are fixed text, so nothing taken from a request is ever echoed back to the browser.
const std::string_view kSuccessPage =
    "<!DOCTYPE html>\n<html>\n<head><title>Authentication Successful</title></head>\n<body>\n"
    "<h1>Authentication Successful</h1>\n<p>You can close this tab and return to your application.</p>\n"
    "</body>\n</html>";
const std::string_view kErrorPage =
    "<!DOCTYPE html>\n<html>\n<head><title>Authentication Error</title></head>\n<body>\n"
    "<h1>Authentication Error</h1>\n"
    "<p>An error occurred during authentication. You can close this tab and try again.</p>\n"
    "</body>\n</html>";

namespace {

using kernel_error::Error;
using util::UniqueFd;
using Clock = util::runtime::Clock;

constexpr std::string_view kServerContext = "OAuth callback server";
// A request is read with a single recv of up to this many bytes; anything beyond it is never read.
constexpr std::size_t kReadBufferSize = 8192;
// Connections that have sent nothing yet: how many are kept, and for how long.
// Browsers open spare connections that stay silent; they must not hold up the
// connection that carries the redirect.
constexpr std::size_t kMaxIdleConnections = 16;
// An accepted connection that stays silent this long is closed and logged as a failed request.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// A failed accept (the process out of descriptors, for one) leaves the
// browser's connection queued; accepting is tried again after this pause,
// until the login's time limit ends the wait.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

std::string os_error(int err) { return std::strerror(err); }

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // Skips one byte for each malformed sequence, so "a\xFFb" becomes "a", U+FFFD, "b". The result
  // is then safe to split and decode as text.
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (auto cp = util::text::decode_utf8(bytes, pos)) {
      util::text::append_utf8(out, *cp);
    } else {
      util::text::append_utf8(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The two characters after '%': two hexadecimal digits, or '+' and one.
std::optional<unsigned> escape_value(char first, char second) {
  auto low = hex_digit(second);
  if (!low) return std::nullopt;
  // A '+' stands for a zero high digit, so "%+9" gives 9 and "%41" gives 0x41 = 65.
  if (first == '+') return *low;
  auto high = hex_digit(first);
  if (!high) return std::nullopt;
  return *high * 16 + *low;
}

Status send_response(int fd, int status, std::string_view page) {
  // Only 200 and 400 are sent from this file.
  std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Unknown";
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, page.size(), page);
  std::string_view rest = response;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a connection the browser already closed into EPIPE instead of a SIGPIPE
    // signal. The loop also covers sends that write only part of the response.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Err(Error::internal().format("Failed to send HTTP response: {}",
                                          n < 0 ? os_error(errno) : "connection wrote zero bytes"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// In time independent of where the texts differ.
bool same_text(std::string_view a, std::string_view b) {
  // Only the lengths are compared in the ordinary way; the bytes are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One connection: a single read, then a page or nothing. A result ends the login.
Result<CallbackResult> handle_request(int fd, std::string_view expected_state) {
  // An Err return means this connection gave no result, and the login goes on waiting. Only a
  // returned `CallbackResult` ends it.
  char buffer[kReadBufferSize];
  ssize_t n;
  // Poll reported the socket readable, and MSG_DONTWAIT keeps a read that would still block from
  // stalling the server loop. That case becomes a failed request. A peer that closed gives n = 0
  // and an empty text, which gets the 400 page below.
  do n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Err(Error::internal().format("Failed to read callback request: {}", os_error(errno)));
  std::string text = lossy_utf8(std::string_view(buffer, static_cast<std::size_t>(n)));

  // Splits the first line on blanks. "GET /cb?code=x&state=y HTTP/1.1" gives three parts, and
  // parts[1] is the target.
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> parts;
  constexpr std::string_view kBlanks = " \t\v\f\r";
  for (std::size_t pos = line.find_first_not_of(kBlanks); pos != std::string_view::npos;
       pos = line.find_first_not_of(kBlanks, pos)) {
    std::size_t end = line.find_first_of(kBlanks, pos);
    parts.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end;
  }
  if (parts.size() < 2) {
    KERNEL_RETURN_NOT_OK(send_response(fd, 400, kErrorPage));
    return Err(Error::internal().message("Invalid HTTP request format"));
  }
  std::string_view target = parts[1];
  std::size_t question = target.find('?');
  auto params = question == std::string_view::npos ? std::map<std::string, std::string>{}
                                                   : parse_query(target.substr(question + 1));

  auto error = params.find("error");
  auto code = params.find("code");
  // No page is sent here. The caller closes the connection, so the browser just sees it end.
  if (error == params.end() && code == params.end())
    return Err(Error::internal().message("Missing 'code' parameter in OAuth callback"));
  // Any local process can reach the port: a callback without this login's
  // state gets the error page and leaves the login waiting.
  auto state = params.find("state");
  if (state == params.end() || !same_text(state->second, expected_state)) {
    KERNEL_RETURN_NOT_OK(send_response(fd, 400, kErrorPage));
    return Err(Error::internal().message(state == params.end()
                                             ? "Missing 'state' parameter in OAuth callback"
                                             : "OAuth callback carries another state than this login's; ignored"));
  }
  if (error != params.end()) {
    CallbackError result{error->second, std::nullopt};
    if (auto description = params.find("error_description"); description != params.end())
      result.error_description = description->second;
    KERNEL_RETURN_NOT_OK(send_response(fd, 400, kErrorPage));
    // A provider error is also a result: it ends the login just as a code does.
    return CallbackResult(std::move(result));
  }
  KERNEL_RETURN_NOT_OK(send_response(fd, 200, kSuccessPage));
  return CallbackResult(CallbackSuccess{code->second, state->second});
}

void warn_failed_request(const Error& error) {
  logging::warn(fmt::format("Failed to handle callback request: {}", error.to_string()));
}

struct Idle {
  UniqueFd fd;
  Clock::time_point since;
};

// Accepts connections until one carries this login's result, polling
// fails, or `stop` is requested (the wake descriptor then becomes readable).
void run_server(std::vector<UniqueFd> listeners, UniqueFd wake, std::string expected_state,
                util::runtime::Sender<CallbackResult> sender, std::stop_token stop) {
  // Writing to the eventfd makes the poll return at once when a stop is requested from another
  // thread.
  std::stop_callback wake_on_stop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
  });
  // `polled` is laid out as the wake descriptor at 0, then the listeners, then the idle
  // connections in deque order. Index `first_idle` is the oldest idle connection.
  const std::size_t first_idle = 1 + listeners.size();
  std::deque<Idle> idle;
  std::vector<pollfd> polled;
  std::optional<Clock::time_point> accept_again_at;  // set while accepting fails
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    const bool accepting = !accept_again_at || now >= *accept_again_at;
    polled.clear();
    polled.push_back({wake.get(), POLLIN, 0});
    // A negative descriptor is skipped by poll: the listeners rest during the pause.
    for (const auto& listener : listeners) polled.push_back({accepting ? listener.get() : -1, POLLIN, 0});
    for (const auto& connection : idle) polled.push_back({connection.fd.get(), POLLIN, 0});
    std::optional<Clock::time_point> next_timer;  // an idle connection's end, or the pause's
    // Connections are appended in the order they were accepted, so the front is always the next to
    // expire.
    if (!idle.empty()) next_timer = idle.front().since + kIdleLimit;
    // The poll sleeps until the earlier of the oldest connection's expiry and the end of the
    // accept pause.
    if (!accepting && (!next_timer || *accept_again_at < *next_timer)) next_timer = accept_again_at;
    int timeout_ms = -1;
    if (next_timer) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_timer - now);
      // Rounding up stops poll from returning just before the timer and spinning. For example, 2.3
      // ms left becomes 3 ms, and a time already past becomes 0.
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int ready;
    {
      util::runtime::BlockingScope blocking;
      ready = ::poll(polled.data(), polled.size(), timeout_ms);
    }
    if (ready < 0 && errno != EINTR) {
      logging::error(fmt::format("Failed to accept connection: {}", os_error(errno)));
      return;
    }
    // A readable wake descriptor means a stop was requested.
    if (stop.stop_requested() || polled[0].revents) return;

    // Connections with something to read, oldest first.
    for (std::size_t i = first_idle; i < polled.size(); ++i) {
      if (!polled[i].revents) continue;
      auto outcome = handle_request(polled[i].fd, expected_state);
      // Erasing the entry closes its descriptor, so each connection gets exactly one read,
      // whatever the outcome.
      std::erase_if(idle, [fd = polled[i].fd](const Idle& c) { return c.fd.get() == fd; });
      if (outcome) {
        // Closing the listeners first means a connection arriving after this point is refused
        // rather than left queued.
        listeners.clear();  // closed before the result is seen: later connections are refused
        sender.send(std::move(*outcome), stop);
        return;
      }
      warn_failed_request(outcome.error());
    }
    while (!idle.empty() && Clock::now() - idle.front().since >= kIdleLimit) {
      idle.pop_front();
      warn_failed_request(Error::internal().message("Failed to read callback request: nothing received in time"));
    }
    for (std::size_t i = 1; i < first_idle; ++i) {
      if (!polled[i].revents) continue;
      int fd = util::above_standard_streams(::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (fd < 0) {
        // These errors mean there was nothing to accept or the client gave up, so the listener
        // stays in use with no pause.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        // Once for a run of failures: the pause would otherwise log ten lines a second.
        if (!accept_again_at)
          logging::warn(fmt::format("Failed to accept connection: {}; trying again", os_error(errno)));
        accept_again_at = Clock::now() + kAcceptRetryPause;
        break;
      }
      accept_again_at.reset();
      // With 16 connections already idle, a new one pushes out the oldest, so spare silent
      // connections cannot block the one carrying the redirect.
      if (idle.size() == kMaxIdleConnections) idle.pop_front();
      idle.push_back({UniqueFd(fd), Clock::now()});
    }
  }
}

struct BindFailure {
  std::string address;  // "127.0.0.1" or "[::1]"
  int err = 0;
};

// A listening socket at the address, or the errno of the failure.
std::expected<UniqueFd, int> listen_at(const sockaddr* address, socklen_t size) {
  // On every error return, `fd` closes the socket when it goes out of scope.
  UniqueFd fd(
      util::above_standard_streams(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (!fd) return std::unexpected(errno);
  // Lets a port of an earlier login, still in TIME_WAIT, be bound again.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->sa_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), address, size) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno);
  return fd;
}

// Listeners on 127.0.0.1:port and, where the system has IPv6 loopback, on
// [::1]:port: the redirect names localhost, which a browser may reach over
// either, and nobody else may listen on the other one.
std::expected<std::vector<UniqueFd>, BindFailure> listen_on(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto first = listen_at(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  if (!first) return std::unexpected(BindFailure{"127.0.0.1", first.error()});
  socklen_t size = sizeof v4;
  // Reads back the port the system gave, so that when port 0 was asked for, the IPv6 listener
  // binds the same port.
  if (::getsockname(first->get(), reinterpret_cast<sockaddr*>(&v4), &size) != 0)
    return std::unexpected(BindFailure{"127.0.0.1", errno});
  std::vector<UniqueFd> listeners;
  listeners.push_back(std::move(*first));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;  // the same port, also when the candidate was 0
  v6.sin6_addr = in6addr_loopback;
  auto second = listen_at(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  if (second) {
    listeners.push_back(std::move(*second));
  } else if (second.error() != EAFNOSUPPORT && second.error() != EADDRNOTAVAIL) {
    // Those two mean no IPv6 loopback here: 127.0.0.1 alone serves localhost.
    return std::unexpected(BindFailure{"[::1]", second.error()});
  }
  return listeners;
}

Error bind_failure(std::uint16_t port, const BindFailure& failure) {
  return Error::internal()
      .format("Failed to bind callback server to {}:{}: {}", failure.address, port, os_error(failure.err))
      .context(kServerContext);
}

}  // namespace

// Turns '+' into a space and each "%XY" escape into the UTF-8 form of the code point with that
// value, so "%41" gives "A". Any malformed escape, such as "a%2" or "%zz", makes the whole text
// nothing.
std::optional<std::string> url_decode(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '+') {
      out += ' ';
      ++pos;
    } else if (c == '%') {
      if (text.size() - pos < 3) return std::nullopt;
      auto value = escape_value(text[pos + 1], text[pos + 2]);
      if (!value) return std::nullopt;
      util::text::append_utf8(out, static_cast<char32_t>(*value));
      pos += 3;
    } else {
      out += c;
      ++pos;
    }
  }
  return out;
}

// Splits on '&', then on the first '='. A piece with no '=' gets an empty value, and text that
// does not decode is kept as it came. For a repeated key the last one wins, so "code=a&code=b"
// gives "b".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> params;
  std::size_t start = 0;
  while (true) {
    std::size_t end = query.find('&', start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t equals = piece.find('=');
    std::string_view key = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    params.insert_or_assign(url_decode(key).value_or(std::string(key)),
                            url_decode(value).value_or(std::string(value)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return params;
}

Result<CallbackServer> CallbackServer::new_first_free(std::span<const std::uint16_t> ports,
                                                      std::string expected_state) {
  if (ports.empty())
    return Err(Error::invalid_argument().message("CallbackServer::new_first_free requires at least one candidate port"));
  std::optional<int> last_in_use;
  // Ports are tried in the given order. Only EADDRINUSE moves on to the next one, and any other
  // bind failure ends the search at once.
  for (std::uint16_t port : ports) {
    auto listeners = listen_on(port);
    if (listeners) return from_listeners(std::move(*listeners), std::move(expected_state));
    if (listeners.error().err != EADDRINUSE) return Err(bind_failure(port, listeners.error()));
    logging::debug(fmt::format("Callback port {} is in use, trying next", port));
    last_in_use = listeners.error().err;
  }
  std::string last = last_in_use ? fmt::format(" (last error: {})", os_error(*last_in_use)) : std::string();
  return Err(Error::internal()
                 .format("All candidate callback ports are in use: [{}]{}", fmt::join(ports, ", "), last)
                 .context(kServerContext));
}

Result<CallbackServer> CallbackServer::bind(std::uint16_t port, std::string expected_state) {
  auto listeners = listen_on(port);
  if (!listeners) return Err(bind_failure(port, listeners.error()));
  return from_listeners(std::move(*listeners), std::move(expected_state));
}

Result<CallbackServer> CallbackServer::from_listeners(std::vector<UniqueFd> listeners,
                                                      std::string expected_state) {
  if (listeners.empty())
    return Err(Error::invalid_argument().message("CallbackServer::from_listeners requires a listener"));
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listeners.front().get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return Err(Error::internal().format("Failed to get local address: {}", os_error(errno)));
  // The port of the first listener is reported, which is the IPv4 one when the listeners came from
  // `listen_on`.
  std::uint16_t port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                                           : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  UniqueFd wake(util::above_standard_streams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!wake) return Err(Error::internal().format("Failed to start callback server: {}", os_error(errno)));
  KERNEL_ASSIGN_OR_RETURN(auto runtime, util::runtime::Handle::try_current());
  // One slot is enough, since `run_server` sends at most one result and then returns.
  auto [sender, receiver] = util::runtime::channel<CallbackResult>(1);
  auto task = runtime.spawn_blocking([listeners = std::move(listeners), wake = std::move(wake),
                                      state = std::move(expected_state),
                                      sender = std::move(sender)](std::stop_token stop) mutable {
    run_server(std::move(listeners), std::move(wake), std::move(state), std::move(sender), std::move(stop));
  });
  return CallbackServer(std::move(receiver), std::move(task), port);
}

CallbackServer::~CallbackServer() {
  // Requesting a stop fires the eventfd write in `run_server`, and waiting makes sure the sockets
  // are closed before this returns.
  if (!task_.valid()) return;  // moved from
  task_.request_stop();
  task_.wait();
}

Result<CallbackResult> CallbackServer::wait_for_code(std::chrono::nanoseconds timeout, std::stop_token stop,
                                                     std::optional<Clock::time_point> since,
                                                     std::function<bool()> watch) {
  if (!receiver_) return Err(Error::internal().message("Callback receiver already consumed"));
  // The receiver can be taken only once, so a second call returns the error above.
  auto receiver = std::move(*receiver_);
  receiver_.reset();
  using Empty = util::runtime::Receiver<CallbackResult>::Empty;
  // Time spent before the call counts when `since` is given, and the addition saturates rather
  // than overflowing for a huge timeout.
  const auto deadline = util::time::saturating_add(since.value_or(Clock::now()), timeout);
  Empty empty;
  for (;;) {
    // With a `watch`, the wait wakes at least every `kWatchInterval` to call it. Once it returns
    // false it is dropped, and the wait runs on to the real deadline.
    auto until = watch ? std::min(deadline, util::time::saturating_add(Clock::now(), kWatchInterval)) : deadline;
    auto received = receiver.recv_until(until, stop);
    if (received) return std::move(*received);
    empty = received.error();
    // Stops on a stop request, a closed channel, or a timeout at the real deadline. A timeout at a
    // watch wake-up only starts another round.
    if (empty != Empty::TimedOut || until == deadline) break;
    if (!watch()) watch = nullptr;
  }
  switch (empty) {
    case Empty::TimedOut:
      return Err(Error::internal()
                     .format("OAuth callback timeout after {} seconds. No response received from browser.",
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count())
                     .context(kServerContext));
    case Empty::Stopped:
      return Err(Error::new_(kernel_error::ErrorCode::Cancelled).message("OAuth callback wait cancelled"));
    case Empty::Closed:
      // The channel closes without a result when the server task ends first, for example after a
      // failed poll.
      break;
  }
  return Err(Error::internal().message("Callback channel closed unexpectedly"));
}

}  // namespace auth::oauth::callback
