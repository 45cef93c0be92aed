/*
 * Drives the OAuth redirect listener over real loopback sockets and checks its query decoding.
 * Each server test starts a listener on the shared test run time with the expected state kState.
 * It then talks to the listener as a browser would, through plain sockets (connect_to, request,
 * get, read_to_end), and calls wait_for_code to read the single result the listener delivers.
 * After a result the listener closes, so later connections are refused and a second wait reports
 * the receiver as consumed. HeldPort and DescriptorsUsedUp set up hostile surroundings: ports
 * already taken by another socket, and a process with no descriptors left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/oauth/callback.hpp"
#include "logging/testing.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/test_runtime.hpp"
#include "util/fd.hpp"

using namespace std::chrono_literals;
using auth::oauth::callback::CallbackError;
using auth::oauth::callback::CallbackResult;
using auth::oauth::callback::CallbackServer;
using auth::oauth::callback::CallbackSuccess;
using auth::oauth::callback::parse_query;
using auth::oauth::callback::url_decode;
using testing::HasSubstr;
using testing::Not;

namespace {

// The expected state contains a space, so the tests prove decoding happens before comparison: '+'
// and '%20' both decode to ' ', so 'st+1' and 'st%201' match while 'st+1x' does not.
constexpr std::string_view kState = "st 1";  // "st+1" in a query

// Whether this system has IPv6 loopback.
bool has_ipv6_loopback() {
  // A failed socket() leaves fd empty, which short-circuits before bind; binding to ::1 on port 0
  // succeeds only where IPv6 loopback exists, and the socket closes when fd leaves scope.
  util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Opens a TCP connection to the given loopback port and returns an empty handle when connect
// fails; tests use EXPECT_FALSE on that to prove a listener has closed.
util::UniqueFd connect_to(std::uint16_t port, int family = AF_INET) {
  util::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // sockaddr_storage is large enough for either address type, and size tells connect which one was
  // filled in.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    size = sizeof addr;
  } else {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof addr;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) return {};
  return fd;
}

// Everything the listener answers until it closes the connection.
std::string read_to_end(int fd) {
  // Reads until recv returns 0 (peer closed) or an error, so the call blocks until the listener
  // closes the connection; an empty result means it closed without answering.
  std::string out;
  char buffer[1024];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Sends text on a fresh connection and returns the whole reply; MSG_NOSIGNAL keeps a send to an
// already-closed peer from raising SIGPIPE and ending the test process.
std::string request(std::uint16_t port, std::string_view text, int family = AF_INET) {
  auto fd = connect_to(port, family);
  EXPECT_TRUE(fd);
  ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
  return read_to_end(fd.get());
}

// Builds a minimal HTTP/1.1 GET for target, ending in the blank line that closes the header block.
std::string get(std::uint16_t port, std::string_view target, int family = AF_INET) {
  return request(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n", family);
}

// A listener on a free port, started where the kernel starts it: on a run time.
CallbackServer start(std::vector<std::uint16_t> ports = {}) {
  // Without candidates, one port reported unused on loopback is the only candidate.
  if (ports.empty()) ports.push_back(static_cast<std::uint16_t>(test_support::unused_loopback_port()));
  // Construction is spawned onto the shared test run time and get() waits for it, so capturing
  // ports by reference stays valid; value() unwraps the task's own result, leaving the
  // construction result in server.
  auto server = test_support::shared_test_runtime()
                    .spawn([&] { return CallbackServer::new_first_free(ports, std::string(kState)); })
                    .get()
                    .value();
  EXPECT_TRUE(server.has_value()) << server.error().to_string();
  return std::move(*server);
}

// A socket holding a loopback port (of the given family), as another program would.
struct HeldPort {
  util::UniqueFd fd;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel pick a free port, listen makes the socket hold it as a
  // server would, and getsockname reads the chosen port back into port.
  explicit HeldPort(int family = AF_INET) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    // size starts as the length of the family's address; getsockname later writes the returned
    // length into it.
    socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    storage.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) reinterpret_cast<sockaddr_in6&>(storage).sin6_addr = in6addr_loopback;
    else reinterpret_cast<sockaddr_in&>(storage).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size);
    ::listen(fd.get(), 1);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &size);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                    : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  }
};

// Every descriptor the process may open is taken (under a limit lowered for
// the purpose) until this is destroyed.
class DescriptorsUsedUp {
 public:
  // Lowers the soft limit to at most 1024 so the loop ends quickly, then duplicates one /dev/null
  // descriptor with F_DUPFD_CLOEXEC until the call fails, keeping every copy open in taken_.
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    util::UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // If even the first open fails, nothing is held and only the lowered limit stays in force
    // until destruction.
    if (!first) return;
    for (int fd; (fd = ::fcntl(first.get(), F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.emplace_back(fd);
    // first joins taken_ last, after serving as the source of every copy, so it too stays open.
    taken_.push_back(std::move(first));
  }
  // Closes every held descriptor, then restores the saved limit.
  ~DescriptorsUsedUp() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Copying is deleted: a copy would restore the saved limit a second time.
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  // The limits in force before construction, restored by the destructor.
  rlimit saved_{};
  std::vector<util::UniqueFd> taken_;
};

// Returns the body, everything after the first blank line that ends the headers.
std::string page_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

}  // namespace

// Each case pairs raw text with its decoded result, or nullopt where a percent escape is not two
// hex digits ('%zz', or '%4' cut short); '+' becomes a space while '%2B' becomes a literal '+'.
TEST(CallbackQuery, DecodesAndSplitsLikeTheBrowserSends) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  for (const Case& c : std::vector<Case>{{"a%2Bb", "a+b"},
                                          {"a+b", "a b"},
                                          {"%zz", std::nullopt},
                                          {"%4", std::nullopt},
                                          {"%+5", std::string("\x05")},
                                          {"%C3%A9", "\u00C3\u00A9"},
                                          {"plain", "plain"}})
    EXPECT_EQ(url_decode(c.text), c.decoded) << c.text;

  // A repeated key keeps its last value.
  EXPECT_EQ(parse_query("state=a&state=b"), (std::map<std::string, std::string>{{"state", "b"}}));
  // Keys with empty values are kept, mapped to empty strings.
  EXPECT_EQ(parse_query("code=&state="), (std::map<std::string, std::string>{{"code", ""}, {"state", ""}}));
  // Undecodable values stay as sent ('%zz'), a value is split only at the first '=' ('a=b'), a
  // bare key gets an empty value, and the trailing '&' yields an empty key.
  EXPECT_EQ(parse_query("x=%zz&k=a=b&flag&"),
            (std::map<std::string, std::string>{{"x", "%zz"}, {"k", "a=b"}, {"flag", ""}, {"", ""}}));
}

// The code's '%20' and the state's '+' both decode to a space before they are stored in the
// result.
TEST(CallbackServer, CodeAndStateGiveSuccessAndTheSuccessPage) {
  auto server = start();
  std::string response = get(server.port(), "/?code=the%20code&state=st+1");
  auto result = server.wait_for_code(10s);
  ASSERT_TRUE(result) << result.error().to_string();
  auto* success = std::get_if<CallbackSuccess>(&*result);
  ASSERT_NE(success, nullptr);
  EXPECT_EQ(success->code, "the code");
  EXPECT_EQ(success->state, "st 1");
  // Content-Length 196 is the length of kSuccessPage, which the next check compares byte for byte;
  // the check after it pins the error page's length at 210 the same way.
  EXPECT_THAT(response, testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                            "Content-Length: 196\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(page_of(response), auth::oauth::callback::kSuccessPage);
  EXPECT_EQ(auth::oauth::callback::kErrorPage.size(), 210u);

  // The listener closed with the result: a second request is refused.
  EXPECT_FALSE(connect_to(server.port()));
  // A second wait returns an error naming the receiver as consumed.
  EXPECT_THAT(server.wait_for_code(1s).error().message_text, "Callback receiver already consumed");
}

// An error parameter decides the result even when a code and the right state are present;
// error_description is decoded and optional, and any path is accepted.
TEST(CallbackServer, AuthorizationErrorsWinOverCodeAndGetTheErrorPage) {
  struct Case {
    std::string_view target;
    std::string error;
    std::optional<std::string> description;
  };
  for (const Case& c : std::vector<Case>{
           {"/?error=access_denied&error_description=User+denied&state=st+1", "access_denied", "User denied"},
           {"/cb?state=st%201&error=x", "x", std::nullopt},
           {"/?code=c&state=st+1&error=server_error", "server_error", std::nullopt}}) {
    // Each case needs a fresh listener because the first result closes it.
    auto server = start();
    std::string response = get(server.port(), c.target);
    EXPECT_THAT(response, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << c.target;
    EXPECT_EQ(page_of(response), auth::oauth::callback::kErrorPage);
    auto result = server.wait_for_code(10s);
    ASSERT_TRUE(result) << c.target;
    auto* error = std::get_if<CallbackError>(&*result);
    ASSERT_NE(error, nullptr) << c.target;
    EXPECT_EQ(error->error, c.error);
    EXPECT_EQ(error->error_description, c.description);
  }
}

TEST(CallbackServer, IncompleteRequestsAreSkippedAndTheRealRedirectStillArrives) {
  // Warnings are captured to check that each skipped request is logged, in order.
  auto capture = logging::testing::capture();
  auto server = start();
  // Another path without a query, and a query without code or error: no answer at all.
  EXPECT_EQ(get(server.port(), "/favicon.ico"), "");
  EXPECT_EQ(get(server.port(), "/?state=st+1"), "");
  // A request line of one word: the error page, and the listener keeps going.
  EXPECT_THAT(request(server.port(), "GARBAGE\r\n\r\n"), testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // A client that connects and says nothing must not hold up the browser.
  auto silent = connect_to(server.port());
  // The silent connection stays open to the end of the test, so the following request is served
  // while it is still pending.
  ASSERT_TRUE(silent);
  // A method other than GET and any path are fine once the query is complete.
  EXPECT_THAT(get(server.port(), "/any/path?state=st+1&code=c").substr(0, 15), "HTTP/1.1 200 OK");

  auto result = server.wait_for_code(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<CallbackSuccess>(*result).code, "c");
  // One warning per skipped request, in arrival order: the favicon request and the state-only
  // query both lack a code, and the one-word request line is malformed; the silent client adds
  // nothing.
  EXPECT_THAT(capture.messages(logging::Level::Warn),
              testing::ElementsAre(HasSubstr("Missing 'code' parameter in OAuth callback"),
                                   HasSubstr("Missing 'code' parameter in OAuth callback"),
                                   HasSubstr("Invalid HTTP request format")));
}

// Each forged callback lacks this login's state or carries another: missing, WRONG, 'st 1x' after
// decoding, or a repeated key whose last value is WRONG. Each gets the error page, yet the
// listener keeps waiting and later delivers the real code.
TEST(CallbackServer, CallbacksWithoutThisLoginsStateGetTheErrorPageAndChangeNothing) {
  auto capture = logging::testing::capture();
  auto server = start();
  // What any other local process could send before the browser arrives.
  for (std::string_view forged :
       {"/?error=access_denied", "/?error=access_denied&state=WRONG", "/?code=forged-code&state=WRONG",
        "/?code=forged-code", "/?code=forged-code&state=st+1x", "/?code=forged-code&state=st+1&state=WRONG"}) {
    std::string response = get(server.port(), forged);
    EXPECT_THAT(response, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << forged;
    EXPECT_EQ(page_of(response), auth::oauth::callback::kErrorPage) << forged;
  }
  EXPECT_THAT(get(server.port(), "/?code=real&state=st+1").substr(0, 15), "HTTP/1.1 200 OK");
  auto result = server.wait_for_code(10s);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(std::get<CallbackSuccess>(*result).code, "real");
  auto warnings = capture.messages(logging::Level::Warn);
  // One warning per forged request: the first lacks state entirely, the second carries another
  // state.
  ASSERT_EQ(warnings.size(), 6u);
  EXPECT_THAT(warnings[0], HasSubstr("Missing 'state' parameter in OAuth callback"));
  EXPECT_THAT(warnings[1], HasSubstr("OAuth callback carries another state than this login's; ignored"));
  // No warning repeats a forged code, so received codes never reach the log.
  for (const auto& warning : warnings) EXPECT_THAT(warning, Not(HasSubstr("forged-code")));
}

// Runs the process out of descriptors so accept fails with EMFILE while the browser's connection
// waits in the listen backlog.
TEST(CallbackServer, AcceptFailingForWantOfDescriptorsIsTriedAgainUntilItWorks) {
  auto capture = logging::testing::capture();
  auto server = start();
  // Counts captured records of accept failing with the EMFILE message.
  auto accept_failures = [&] {
    auto events = capture.events();
    return std::ranges::count_if(events, [](const auto& e) {
      return e.message.starts_with("Failed to accept connection: Too many open files");
    });
  };
  // The browser's socket is made before the descriptors run out.
  util::UniqueFd browser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(browser);
  // UBSan checks the capture's type on its first record with the help of a pipe: not without descriptors.
  logging::debug("before the descriptors run out");
  {
    // Within this scope every descriptor is taken, so the listener cannot accept.
    DescriptorsUsedUp used_up;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect uses the already-open browser socket and needs no new descriptor; the kernel queues
    // the connection for the listener even though accept cannot take it yet.
    ASSERT_EQ(::connect(browser.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string_view redirect = "GET /?code=c&state=st+1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)!::send(browser.get(), redirect.data(), redirect.size(), MSG_NOSIGNAL);
    // Waits until the listener has tried to accept and logged the failure at least once.
    ASSERT_TRUE(test_support::eventually([&] { return accept_failures() > 0; }));
  }
  // With descriptors to spare again, the redirect that waited is served.
  auto result = server.wait_for_code(20s);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(std::get<CallbackSuccess>(*result).code, "c");
  EXPECT_THAT(read_to_end(browser.get()).substr(0, 15), "HTTP/1.1 200 OK");
  // Repeated failures during the exhausted stretch are logged only once.
  EXPECT_EQ(accept_failures(), 1) << "one record for a run of failures";
}

// A request to ::1 on the listener's port is served like one to 127.0.0.1.
TEST(CallbackServer, ListensOnBothLoopbacksWhereThereIsIPv6) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this system";
  auto server = start();
  EXPECT_THAT(get(server.port(), "/?code=v6&state=st+1", AF_INET6).substr(0, 15), "HTTP/1.1 200 OK");
  auto result = server.wait_for_code(10s);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(std::get<CallbackSuccess>(*result).code, "v6");
  // Both listeners closed with the result.
  EXPECT_FALSE(connect_to(server.port(), AF_INET));
  EXPECT_FALSE(connect_to(server.port(), AF_INET6));
}

// A port held on just one family is passed over for the next candidate, which shows that a
// candidate must bind on both loopbacks.
TEST(CallbackServer, TakesTheFirstCandidatePortFreeOnBothLoopbacks) {
  std::vector<int> families{AF_INET};
  if (has_ipv6_loopback()) families.push_back(AF_INET6);
  for (int family : families) {
    HeldPort busy(family);
    auto free_port = static_cast<std::uint16_t>(test_support::unused_loopback_port());
    // The held port comes first in the candidate list, so ending up on free_port means the
    // listener moved past the busy one.
    auto server = start({busy.port, free_port});
    EXPECT_EQ(server.port(), free_port) << (family == AF_INET6 ? "held on ::1" : "held on 127.0.0.1");
  }
}

TEST(CallbackServer, RefusesWhenNoCandidateIsFree) {
  // first holds a port on IPv4 and second on IPv6 where available, so each candidate is taken on
  // at least one loopback.
  HeldPort first, second(has_ipv6_loopback() ? AF_INET6 : AF_INET);
  auto refused = test_support::shared_test_runtime()
                     .spawn([&] {
                       std::vector<std::uint16_t> ports{first.port, second.port};
                       return CallbackServer::new_first_free(ports, "s");
                     })
                     .get()
                     .value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kernel_error::ErrorCode::Internal);
  // The message lists every candidate in order, followed by the last bind error.
  EXPECT_EQ(refused.error().message_text,
            fmt::format("could not OAuth callback server: All candidate callback ports are in use: [{}, {}] "
                        "(last error: Address already in use)",
                        first.port, second.port));

  // An empty candidate list fails before any binding, with InvalidArgument rather than Internal;
  // this call is made directly, not on the run time.
  auto empty = CallbackServer::new_first_free({}, "s");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_EQ(empty.error().message_text, "CallbackServer::new_first_free requires at least one candidate port");
}

// The listener is destroyed at the end of the inner scope; starting another on the same port
// afterwards shows the port was released.
TEST(CallbackServer, TimeoutEndsTheWaitAndFreesThePort) {
  std::uint16_t port = 0;
  {
    auto server = start();
    port = server.port();
    auto result = server.wait_for_code(1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kernel_error::ErrorCode::Internal);
    EXPECT_EQ(result.error().message_text,
              "could not OAuth callback server: OAuth callback timeout after 1 seconds. No response received from "
              "browser.");
  }
  auto again = start({port});
  EXPECT_EQ(again.port(), port);
}

// Stop is requested before the wait begins, so even an unbounded wait returns Cancelled instead of
// blocking.
TEST(CallbackServer, StopEndsTheWait) {
  auto server = start();
  std::stop_source stop;
  stop.request_stop();
  auto result = server.wait_for_code(std::chrono::nanoseconds::max(), stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kernel_error::ErrorCode::Cancelled);
}
