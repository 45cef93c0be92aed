#pragma once
// The loopback listener of the browser login: binds the first port of a
// candidate list that is free on 127.0.0.1 and, where the system has IPv6
// loopback, on ::1 too, and waits for the browser's redirect carrying this
// login's state with an authorization code or an authorization error.
//
//   KERNEL_ASSIGN_OR_RETURN(auto server, CallbackServer::new_first_free(ports, state));
//   std::string redirect_uri = fmt::format("http://localhost:{}", server.port());
//   ... send the browser to the authorization URL ...
//   KERNEL_ASSIGN_OR_RETURN(auto result, server.wait_for_code(timeout, stop));
//
// Each connection gets one read of at most 8192 bytes; only the request line's
// query is looked at. A connection whose query has neither code nor error gets
// no answer; one whose state is missing or not this login's gets the error
// page. Either way the listener keeps waiting. Connections that have sent
// nothing do not hold up the others. A failed accept (no descriptor left, for
// one) is tried again after a short pause: the connection waits meanwhile.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace auth::oauth::callback {

struct CallbackSuccess {
  std::string code;
  std::string state;
};

struct CallbackError {
  std::string error;
  std::optional<std::string> error_description;
};

using CallbackResult = std::variant<CallbackSuccess, CallbackError>;

// The two pages the browser sees.
extern const std::string_view kSuccessPage;
extern const std::string_view kErrorPage;

// Query parameters; a key given again replaces the earlier value, and a piece
// that does not decode is kept as it stands.
std::map<std::string, std::string> parse_query(std::string_view query);
// '+' as space, "%XX" as the one character U+00XX; nothing on a bad escape.
std::optional<std::string> url_decode(std::string_view text);

inline constexpr std::chrono::milliseconds kWatchInterval{100};

class CallbackServer {
 public:
  // Listens on the first candidate that is in use on neither loopback.
  // Only a callback carrying `expected_state` ends the wait.
  static Result<CallbackServer> new_first_free(std::span<const std::uint16_t> ports, std::string expected_state);
  // Listens on this one port.
  static Result<CallbackServer> bind(std::uint16_t port, std::string expected_state);
  // Starts serving listeners bound to one port on the blocking pool of the
  // current run time.
  static Result<CallbackServer> from_listeners(std::vector<util::UniqueFd> listeners, std::string expected_state);

  CallbackServer(CallbackServer&&) noexcept = default;
  CallbackServer& operator=(CallbackServer&&) = delete;
  // Stops the listener and waits for it to close its socket.
  ~CallbackServer();

  std::uint16_t port() const { return port_; }

  // The result of the first callback with the expected state. Gives up
  // `timeout` after `since` (by default now; a limit too large to add to it
  // means none) and when `stop` is requested. Meanwhile `watch`, when given,
  // is called about every kWatchInterval until it returns false. Only one
  // call per server.
  Result<CallbackResult> wait_for_code(std::chrono::nanoseconds timeout, std::stop_token stop = {},
                                       std::optional<util::runtime::Clock::time_point> since = std::nullopt,
                                       std::function<bool()> watch = {});

 private:
  CallbackServer(std::optional<util::runtime::Receiver<CallbackResult>> receiver,
                 util::runtime::JoinHandle<void> task, std::uint16_t port)
      : receiver_(std::move(receiver)), task_(std::move(task)), port_(port) {}

  std::optional<util::runtime::Receiver<CallbackResult>> receiver_;
  util::runtime::JoinHandle<void> task_;
  std::uint16_t port_ = 0;
};

}  // namespace auth::oauth::callback
