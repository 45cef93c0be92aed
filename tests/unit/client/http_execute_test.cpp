// The attempt loop against the local SEA service: headers on the wire,
// retries against scripted faults, final errors, cancellation, redirects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "client/http/client.hpp"
#include "client/http/transport_client.hpp"
#include "logging/testing.hpp"
#include "runtime/fault.hpp"
#include "support/eventually.hpp"
#include "support/local_sea_process.hpp"
#include "support/loopback_port.hpp"

namespace {

using namespace std::chrono_literals;
using client::http::HttpClientConfig;
using client::http::HttpRequest;
using client::http::SelvandrixHttpClient;
using client::retry::RequestType;
using kernel_error::ErrorCode;
using logging::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Auth provider for the tests: every call to get_auth_header returns the same fixed value and adds
// one to calls, so a test can count how many attempts asked for a credential. Extra headers come
// back unchanged on every call.
class CountingProvider : public auth::AuthProvider {
 public:
  // With no extra list, the provider adds only the Authorization value.
  CountingProvider(std::string value, auth::HeaderList extra = {}) : value_(std::move(value)), extra_(std::move(extra)) {}
  std::string debug_description() const override { return "CountingProvider"; }
  Result<std::string> get_auth_header() override {
    // The counter is atomic because one client, and so one provider, can serve several threads at
    // once, as in ConnectionsAreReusedAcrossThreads.
    ++calls;
    return value_;
  }
  // Tests put credential-like headers here to check they are sent, ordered, carried across
  // same-origin redirects and redacted.
  Result<auth::HeaderList> extra_headers() override { return extra_; }
  // Read after execute returns. AuthorizationAskedOnEveryAttempt expects 3 after two scripted 503s
  // and one success.
  std::atomic<int> calls{0};

 private:
  std::string value_;
  auth::HeaderList extra_;
};

// A loopback server that hands each accepted connection to a script.
class ScriptedServer {
 public:
  // Called with the connection and its number (0 first); the server closes it afterwards.
  using Script = std::function<void(ScriptedServer&, int conn, int index)>;

  // Binds to the loopback address with port 0, since the zeroed sockaddr leaves sin_port at 0. The
  // kernel picks a free port, which getsockname then reads back. The return values of socket, bind
  // and listen are not checked.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // getsockname overwrites addr with the bound address, and len must start at its size.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port comes back in network byte order, so ntohs turns it into the number used in url().
    port_ = ntohs(addr.sin_port);
    // Accept loop on its own thread. index counts accepted connections from 0 and is passed to the
    // script. The connection is closed only after the script returns. The loop ends when accept
    // fails, which the destructor brings about.
    thread_ = std::thread([this] {
      for (int index = 0;; ++index) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        script_(*this, conn, index);
        ::close(conn);
      }
    });
  }
  // shutdown must come before join. It makes the blocked accept return an error so the thread
  // leaves its loop. If join ran first, it would wait forever.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // No trailing slash, so tests append paths such as "/x" directly.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Reads one request head (bodies are not read); false when the peer closed first.
  bool read_request(int conn) {
    // Holds only the head. Any body bytes stay unread in the socket.
    std::string head;
    char byte = 0;
    // Reads one byte at a time until the head ends with the blank line "\r\n\r\n". This never
    // reads past the head, so a following request on the same connection is left intact for the
    // next call.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      // EOF or an error before a full head returns false without counting a request.
      if (::read(conn, &byte, 1) != 1) return false;
      head += byte;
    }
    // Counts complete heads only, across all connections. Tests compare it with the number of
    // requests that really reached the server.
    ++requests;
    return true;
  }
  // A single write call. Its result is discarded, and the (void)! form keeps warn_unused_result
  // quiet.
  static void write_all(int conn, std::string_view text) { (void)!::write(conn, text.data(), text.size()); }

  // Written on the server thread and read or reset on the test thread, so it is atomic.
  std::atomic<int> requests{0};

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Answers every connection with one canned response, then closes it. The
// answer says so, so that no client sends a second request on it.
class CannedServer : public ScriptedServer {
 public:
  // The response is rewritten once, at construction, and copied into the script. Each connection
  // gets it only after a complete request head has arrived.
  explicit CannedServer(std::string response)
      : ScriptedServer([response = with_connection_close(std::move(response))](ScriptedServer& self, int conn, int) {
          if (self.read_request(conn)) write_all(conn, response);
        }) {}

 private:
  // Inserts the header right after the status line. For example, "HTTP/1.1 200
  // OK\r\nContent-Length: 2\r\n\r\n{}" becomes "HTTP/1.1 200 OK\r\nConnection:
  // close\r\nContent-Length: 2\r\n\r\n{}".
  static std::string with_connection_close(std::string response) {
    response.insert(response.find("\r\n") + 2, "Connection: close\r\n");
    return response;
  }
};

// Fixture sharing one local SEA service process across the whole suite. It is started once, reset
// before each test, and reached through api() and the request builders. api_entries reads what the
// service journaled.
class HttpExecute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // If starting fails, the ASSERT returns with sea_ still null. SetUp's check then fails every
    // test instead of crashing.
    auto started = test_support::LocalSeaProcess::start();
    ASSERT_TRUE(started) << started.error();
    // release hands the raw pointer to the fixture, which deletes it in TearDownTestSuite.
    sea_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sea_;
    sea_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sea_, nullptr);
    // Tests rely on this to begin with no scripted faults and an empty journal, so entry counts
    // start from zero. Tests also call it between sub-cases for the same reason.
    sea_->reset();
  }

  // Small waits keep the suite fast: 10 ms doubling up to 40 ms.
  static client::retry::RetryConfig fast_retries(std::uint32_t max_retries = 5) {
    // The fields in order are the initial wait, the wait cap, the overall time budget
    // (OverallBudgetEndsRetries sets it to 100 ms), the retry count, and the override set of
    // retryable statuses, which is empty here.
    return {10ms, 40ms, 30s, max_retries, std::nullopt};
  }

  // Builds a client whose Morvelkast category never retries, over the given general retry
  // settings. It installs the given provider, or a CountingProvider holding the service's token.
  // On failure it records a test failure and returns nullptr.
  std::shared_ptr<SelvandrixHttpClient> make_client(HttpClientConfig config = {},
                                                    client::retry::RetryConfig retry = fast_retries(),
                                                    std::shared_ptr<auth::AuthProvider> provider = nullptr) {
    // Downloads are tried once, as a session configures them.
    client::retry::RetryConfigOverrides downloads;
    downloads.max_retries = 0;
    auto client = SelvandrixHttpClient::new_(
        std::move(config),
        client::retry::build_retry_configs(retry, {{client::retry::RequestCategory::Morvelkast, downloads}}));
    EXPECT_TRUE(client) << client.error().to_string();
    if (!client) return nullptr;
    (*client)->set_auth_provider(provider ? provider : std::make_shared<CountingProvider>("Bearer " + sea_->token()));
    return *client;
  }

  // Every API path is under "/api/2.0/sql" on the service's base URL.
  std::string api(const std::string& path) const { return sea_->base_url() + "/api/2.0/sql" + path; }

  // JSON POST that opens a session on the service's warehouse. The warehouse id is spliced into
  // the body as text.
  HttpRequest create_session_request() const {
    return {"POST", api("/sessions"), {{"Content-Type", "application/json"}},
            R"({"warehouse_id":")" + sea_->warehouse_id() + R"("})", std::nullopt};
  }
  // The SQL text is spliced into the JSON body without escaping, so callers pass plain statements
  // such as the default "SELECT 1".
  HttpRequest execute_request(const std::string& sql = "SELECT 1") const {
    return {"POST", api("/statements"), {{"Content-Type", "application/json"}},
            R"({"warehouse_id":")" + sea_->warehouse_id() + R"(","statement":")" + sql + R"(","disposition":"INLINE","format":"ARROW_STREAM","wait_timeout":"0s"})",
            std::nullopt};
  }
  // The default id "missing" is unknown to the service, which answers 404. Several tests use that
  // 404 as their success signal.
  HttpRequest status_request(const std::string& id = "missing") const {
    return {"GET", api("/statements/" + id), {}, std::nullopt, std::nullopt};
  }

  // Keeps only entries from the "api" server. Storage downloads and other servers are left out, so
  // counts measure attempts against the API alone.
  std::vector<test_support::JournalEntry> api_entries() const {
    std::vector<test_support::JournalEntry> out;
    for (auto& entry : sea_->journal())
      if (entry.server == "api") out.push_back(std::move(entry));
    return out;
  }

  static test_support::LocalSeaProcess* sea_;
};

test_support::LocalSeaProcess* HttpExecute::sea_ = nullptr;

// The client supplies User-Agent and the org id itself. Caller-supplied Authorization and
// X-Selvandrix-Org-Id are dropped with a warning each, while other custom headers pass through.
TEST_F(HttpExecute, RequestHeadersOnTheWire) {
  auto capture = logging::testing::capture();
  HttpClientConfig config;
  // The configured org id goes out as "x-selvandrix-org-id: 1234", and the caller's 999 is
  // ignored.
  config.org_id = "1234";
  config.custom_headers = {{"X-First", "1"},
                           {"Authorization", "Bearer caller"},
                           {"X-Selvandrix-Org-Id", "999"},
                           {"X-Second", "two words"}};
  auto provider = std::make_shared<CountingProvider>("Bearer " + sea_->token(), auth::HeaderList{{"X-Extra", "e"}});
  auto client = make_client(config, fast_retries(), provider);
  auto response = client->execute(create_session_request(), RequestType::CreateSession);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_THAT(response->body, HasSubstr("session_id"));
  EXPECT_FALSE(response->body_error);

  auto entries = api_entries();
  // Exactly one entry: the session post succeeded on its first attempt.
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.header_values("User-Agent"), std::vector<std::string>{"SelvandrixSQLKernel/1.1.0"});
  EXPECT_EQ(e.header_values("Authorization"), std::vector<std::string>{"Bearer " + sea_->token()});
  EXPECT_EQ(e.header_values("x-selvandrix-org-id"), std::vector<std::string>{"1234"});
  EXPECT_EQ(e.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  // No Expect header may be sent, for example libcurl's 100-continue for request bodies.
  EXPECT_THAT(e.header_values("Expect"), IsEmpty());
  // Custom headers first in their order, then the request's, then the provider's.
  std::vector<std::string> order;
  // Collects only the names of interest, in wire order, so other headers the client adds do not
  // disturb the order check.
  for (const auto& [name, value] : e.headers)
    if (name == "X-First" || name == "X-Second" || name == "Content-Type" || name == "Authorization" ||
        name == "X-Extra" || name == "x-selvandrix-org-id")
      order.push_back(name);
  EXPECT_THAT(order, ElementsAre("X-First", "X-Second", "Content-Type", "Authorization", "X-Extra",
                                 "x-selvandrix-org-id"));
  EXPECT_EQ(e.header("X-Second"), "two words");
  // Two warnings: one for the caller's Authorization and one for X-Selvandrix-Org-Id. X-First and
  // X-Second are not managed names and raise none.
  EXPECT_EQ(capture.messages(Level::Warn),
            std::vector<std::string>(2, "ignoring caller-supplied custom header; this name is managed by the kernel "
                                        "and cannot be overridden"));
}

// A caller's user-agent, given in any letter case, replaces the default after trimming. For
// example, "  MyTool/2.0  " goes out as "MyTool/2.0".
TEST_F(HttpExecute, CallerUserAgentOnTheWireAndNoContentTypeWithoutOne) {
  HttpClientConfig config;
  config.custom_headers = {{"user-agent", "  MyTool/2.0  "}};
  auto client = make_client(config);
  // The default status request ends in 404. Only the wire headers matter here.
  ASSERT_TRUE(client->execute(status_request(), RequestType::GetStatementStatus).error().http_status == 404);
  // A POST with a body but no headers. The client must not add a Content-Type of its own, and the
  // body goes out unchanged.
  HttpRequest bare_post{"POST", api("/sessions"), {}, std::string("{}"), std::nullopt};
  (void)client->execute(bare_post, RequestType::CreateSession);
  auto entries = api_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].header_values("User-Agent"), std::vector<std::string>{"MyTool/2.0"});
  EXPECT_THAT(entries[1].header_values("Content-Type"), IsEmpty());
  EXPECT_EQ(entries[1].body, "{}");
}

// Two scripted 503s, then success: three attempts, so the provider is asked three times. Each
// attempt carries exactly one Authorization header.
TEST_F(HttpExecute, AuthorizationAskedOnEveryAttempt) {
  auto provider = std::make_shared<CountingProvider>("Bearer " + sea_->token());
  auto client = make_client({}, fast_retries(), provider);
  sea_->script_fault(R"({"method": "POST", "path": "/sessions$", "status": 503, "times": 2})");
  auto response = client->execute(create_session_request(), RequestType::CreateSession);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(provider->calls.load(), 3);
  auto entries = api_entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.header_values("Authorization").size(), 1u);
}

// Ten scripted 503s outlast the five allowed retries, so the client gives up after 6 attempts and
// returns the last answer's error, with the service's error_code kept.
TEST_F(HttpExecute, StatusRequestRetriedOn503UntilAttemptsRunOut) {
  auto capture = logging::testing::capture();
  auto client = make_client();
  sea_->script_fault(R"({"method": "GET", "path": "/statements/", "status": 503, "times": 10})");
  auto result = client->execute(status_request("abc"), RequestType::GetStatementStatus);
  ASSERT_FALSE(result);
  const auto& error = result.error();
  EXPECT_EQ(error.code, ErrorCode::Unavailable);
  EXPECT_TRUE(error.retryable);
  EXPECT_EQ(error.http_status, 503);
  EXPECT_EQ(error.message_text, "HTTP 503: Scripted HTTP 503");
  EXPECT_EQ(error.error_code, "TEMPORARILY_UNAVAILABLE");

  auto entries = api_entries();
  ASSERT_EQ(entries.size(), 6u);
  // Waits of 20, 40, 40, 40, 40 ms, each plus 50 to 51 ms of jitter.
  const double least[] = {0.070, 0.090, 0.090, 0.090, 0.090};
  // Gaps are taken from the service's receive times, in seconds.
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_GE(entries[i].received - entries[i - 1].received, least[i - 1] - 0.005) << "gap " << i;
  auto warnings = capture.messages(Level::Warn);
  // One warning per retry and none for the final failure. A 70 ms wait prints as "0.1s", as does
  // 90 ms.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_THAT(warnings[0], StartsWith("GetStatementStatus: HTTP 503 (attempt 1/6), waiting 0.1s before retry"));
  EXPECT_THAT(warnings[4], StartsWith("GetStatementStatus: HTTP 503 (attempt 5/6), waiting 0.1s before retry"));
}

// For ExecuteStatement, a plain 503 ends the call at once. Only a 429, or a 503 with a Retry-After
// given as seconds or as a date, is retried. ExecuteMetadataQuery retries a plain 503 as other
// requests do.
TEST_F(HttpExecute, StatementPostRetriedOnlyWith429Or503RetryAfter) {
  auto client = make_client();
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "status": 503})");
  auto refused = client->execute(execute_request(), RequestType::ExecuteStatement);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Unavailable);
  EXPECT_EQ(api_entries().size(), 1u);

  // Reset clears the fault and the journal, so each sub-case counts its own attempts.
  sea_->reset();
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "status": 503, "retry_after": "1"})");
  auto retried = client->execute(execute_request(), RequestType::ExecuteStatement);
  ASSERT_TRUE(retried) << retried.error().to_string();
  auto entries = api_entries();
  ASSERT_EQ(entries.size(), 2u);
  // Retry-After 1 s clamped to the 40 ms cap, plus jitter.
  EXPECT_GE(entries[1].received - entries[0].received, 0.085);

  sea_->reset();
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "status": 429})");
  // One scripted 429, then success: two entries.
  EXPECT_TRUE(client->execute(execute_request(), RequestType::ExecuteStatement));
  EXPECT_EQ(api_entries().size(), 2u);

  sea_->reset();
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "status": 503, "retry_after_date": 0})");
  EXPECT_TRUE(client->execute(execute_request(), RequestType::ExecuteStatement));
  EXPECT_EQ(api_entries().size(), 2u);

  // The metadata post follows the general rules.
  sea_->reset();
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "status": 503})");
  EXPECT_TRUE(client->execute(execute_request(), RequestType::ExecuteMetadataQuery));
  EXPECT_EQ(api_entries().size(), 2u);
}

// With 500 in the override set, a 500 on a statement post becomes retryable. The single scripted
// fault is followed by success, giving two attempts.
TEST_F(HttpExecute, OverrideCodesDecideForStatementPosts) {
  auto retry = fast_retries();
  retry.override_retryable_codes = std::set<std::uint16_t>{500};
  auto client = make_client({}, retry);
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "status": 500})");
  EXPECT_TRUE(client->execute(execute_request(), RequestType::ExecuteStatement));
  EXPECT_EQ(api_entries().size(), 2u);
}

TEST_F(HttpExecute, OverallBudgetEndsRetries) {
  // The 100 ms overall budget is below the 200 ms first wait, so no retry fits and the first
  // failure ends the call.
  auto client = make_client({}, {200ms, 1s, 100ms, 5, std::nullopt});
  sea_->script_fault(R"({"method": "GET", "path": "/statements/", "status": 503, "times": 10})");
  auto result = client->execute(status_request(), RequestType::GetStatementStatus);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Unavailable);
  // The message reports the attempt count and elapsed seconds, then the last answer's detail.
  EXPECT_THAT(result.error().message_text,
              StartsWith("HTTP 503 — retry timeout exceeded after 1 attempts ("));
  EXPECT_THAT(result.error().message_text, HasSubstr("s): Scripted HTTP 503"));
  EXPECT_EQ(api_entries().size(), 1u);

  // The same for failures without an answer.
  auto port = test_support::unused_loopback_port();
  auto refused = client->execute({"GET", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, {}, {}},
                                 RequestType::GetStatementStatus);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::NetworkError);
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_THAT(refused.error().message_text, StartsWith("HTTP request failed — retry timeout exceeded after 1 attempts ("));
}

// Failures that end after one attempt: a 404 from the service, a download (its category allows no
// retries), and any request on a client built with zero retries. None of them logs a warning.
TEST_F(HttpExecute, NonRetryableStatusesAndSingleAttempts) {
  auto capture = logging::testing::capture();
  auto client = make_client();
  // Unknown statement: 404 with the service's document, at once.
  auto missing = client->execute(status_request("nope"), RequestType::GetStatementStatus);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().error_code, "RESOURCE_DOES_NOT_EXIST");
  EXPECT_THAT(missing.error().message_text, StartsWith("HTTP 404: "));

  // Downloads are tried once.
  sea_->script_fault(R"({"server": "storage", "status": 500})");
  auto download = client->execute_without_auth(
      {"GET", sea_->storage_url() + "/results/s/0?expires=1&signature=SIGSECRET", {}, {}, {}},
      RequestType::MorvelkastDownload);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().code, ErrorCode::Internal);
  EXPECT_EQ(download.error().message_text, "HTTP 500: Scripted HTTP 500");
  EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());
  // The signed query value must never reach any log event, at any level.
  for (const auto& event : capture.events()) EXPECT_THAT(event.text(), Not(HasSubstr("SIGSECRET")));

  // No retries configured: one attempt, no warning.
  sea_->reset();
  auto once = make_client({}, fast_retries(0));
  // A fault without a path matches every GET.
  sea_->script_fault(R"({"method": "GET", "status": 503})");
  auto single = once->execute(status_request(), RequestType::GetStatementStatus);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message_text, "HTTP 503: Scripted HTTP 503");
  EXPECT_EQ(api_entries().size(), 1u);
  // The capture has run since the start of the test, so this also confirms that the download
  // produced no warning.
  EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());
}

TEST_F(HttpExecute, TransportFailures) {
  // Two retries allow up to three attempts.
  auto client = make_client({}, fast_retries(2));
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/api/2.0/sql/statements";

  // A refused connection: even a statement post is retried, nothing was sent.
  auto capture = logging::testing::capture();
  // A refused connection sent nothing, so even a statement post is retried. Three attempts produce
  // two warnings.
  auto refused = client->execute({"POST", refused_url, {}, std::string("{}"), {}}, RequestType::ExecuteStatement);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::NetworkError);
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_FALSE(refused.error().http_status);
  EXPECT_THAT(refused.error().message_text, StartsWith("HTTP request failed after 3 attempts: "));
  EXPECT_EQ(capture.messages(Level::Warn).size(), 2u);

  // An unknown host is never retried.
  auto unknown = client->execute({"GET", "http://no-such-host.invalid/x", {}, {}, {}}, RequestType::GetStatementStatus);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message_text, StartsWith("HTTP request failed after 1 attempts: "));

  // The answer does not arrive in time: statement posts are not retried, other requests are.
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "delay": 1.0, "status": 200, "times": 5})");
  auto slow = execute_request();
  slow.timeout = 200ms;
  auto timed_out = client->execute(slow, RequestType::ExecuteStatement);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().message_text, StartsWith("HTTP request failed after 1 attempts: "));
  // Matches both "Timed out" and "timed out".
  EXPECT_THAT(timed_out.error().message_text, HasSubstr("imed out"));
  auto metadata = client->execute(slow, RequestType::ExecuteMetadataQuery);
  ASSERT_FALSE(metadata);
  EXPECT_THAT(metadata.error().message_text, StartsWith("HTTP request failed after 3 attempts: "));

  // A dropped connection after the post went out: not retried for statements.
  sea_->reset();
  // The service drops the connection after receiving the post. Since the server may have acted on
  // it, a statement post is not retried.
  sea_->script_fault(R"({"method": "POST", "path": "/statements$", "drop": true, "times": 5})");
  auto dropped = client->execute(execute_request(), RequestType::ExecuteStatement);
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().message_text, StartsWith("HTTP request failed after 1 attempts: "));
  EXPECT_EQ(api_entries().size(), 1u);

  // A 503 retried, then a failure that is not retryable: the 503 is quoted.
  sea_->reset();
  // The faults apply in order: the first post gets a 503, the second is dropped. The override
  // makes the 503 retryable, and the drop then ends the call. The message quotes the earlier 503
  // as the last answer.
  sea_->script_fault(R"({"faults": [{"method": "POST", "status": 503}, {"method": "POST", "drop": true}]})");
  auto retry = fast_retries(1);
  retry.override_retryable_codes = std::set<std::uint16_t>{503};
  auto mixed = make_client({}, retry);
  auto last = mixed->execute(execute_request(), RequestType::ExecuteStatement);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message_text, "HTTP request failed after 2 attempts: HTTP 503");
  // The second post went out on the kept connection and was not sent again.
  EXPECT_EQ(api_entries().size(), 2u);
}

// A kept connection that the server closes without answering: the request is
// not sent again behind the retry rules' back, for any request type.
TEST_F(HttpExecute, NoRequestIsReplayedOnAFreshConnection) {
  // No Connection header, so the client keeps the connection open for reuse.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  // The first connection answers its first request with `first`, then drops the
  // second unanswered; later connections answer 200.
  auto first_then_drop = [&](std::string first) {
    // The script captures `first` by value, so the returned lambda outlives the call. Connection 0
    // answers one request with `first`, then reads a second head and returns, closing it
    // unanswered. Later connections answer one request with ok.
    return [first, ok](ScriptedServer& self, int conn, int index) {
      if (!self.read_request(conn)) return;
      ScriptedServer::write_all(conn, index == 0 ? first : ok);
      if (index == 0) self.read_request(conn);
    };
  };
  const std::string unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  // Includes GetStatementStatus and the others, which normally retry transport failures. Even so,
  // a request lost on a kept connection must not be resent silently.
  for (RequestType type : {RequestType::CreateSession, RequestType::GetStatementStatus, RequestType::CloseSession}) {
    SCOPED_TRACE(std::string(client::retry::request_type_name(type)));
    // Two attempts allowed: the 503, then the dropped request, then no third.
    ScriptedServer storm(first_then_drop(unavailable));
    auto capture = logging::testing::capture();
    auto client = make_client({}, fast_retries(1));
    auto result = client->execute({"POST", storm.url() + "/x", {}, std::string("{}"), {}}, type);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::NetworkError);
    EXPECT_THAT(result.error().message_text, StartsWith("HTTP request failed after 2 attempts: "));
    // Two heads reached the server: the one answered 503 and the retry dropped on the kept
    // connection. No third request was sent on a new connection.
    EXPECT_EQ(storm.requests.load(), 2);
    // A single warning, for the one retry after the 503.
    EXPECT_EQ(capture.messages(Level::Warn).size(), 1u);

    // One attempt allowed: a request on the kept connection goes out once.
    ScriptedServer kept(first_then_drop(ok));
    auto once = make_client({}, fast_retries(0));
    ASSERT_TRUE(once->execute({"GET", kept.url() + "/a", {}, {}, {}}, type));
    auto second = once->execute({"GET", kept.url() + "/b", {}, {}, {}}, type);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().message_text, StartsWith("HTTP request failed after 1 attempts: "));
    EXPECT_EQ(kept.requests.load(), 2);
  }
}

// A body cut short is not a failed call. The status is kept, body_error is set, the body is left
// empty, and there is no retry.
TEST_F(HttpExecute, BodyCutShortIsReportedOnTheResponse) {
  auto client = make_client();
  sea_->script_fault(R"({"method": "POST", "path": "/sessions$", "truncate": true})");
  auto response = client->execute(create_session_request(), RequestType::CreateSession);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->body_error);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(api_entries().size(), 1u);
}

TEST_F(HttpExecute, BodiesLongerThanTheRequestsLimitAreRefused) {
  // Answers with `size` bytes of body, or an endless chunked body when size is absent.
  auto answer_with = [](std::optional<std::size_t> size) {
    return [size](ScriptedServer& self, int conn, int) {
      if (!self.read_request(conn)) return;
      if (size) {
        ScriptedServer::write_all(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                            std::to_string(*size) + "\r\n\r\n" + std::string(*size, 'x'));
        return;
      }
      ScriptedServer::write_all(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string piece = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
      while (::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
      }
    };
  };
  struct Case {
    const char* name;
    std::optional<std::size_t> size;
    bool accepted;
  };
  // The limit is inclusive: 1000 bytes are accepted and 1001 are refused, as is an endless body.
  const Case cases[] = {{"endless", std::nullopt, false}, {"one byte over", 1001, false}, {"at the limit", 1000, true}};
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(answer_with(c.size));
    HttpRequest request{"GET", server.url() + "/x", {}, {}, {}};
    // The limit is per request.
    request.max_body_bytes = 1000;
    auto response = client->execute(request, RequestType::MorvelkastDownload);
    ASSERT_TRUE(response) << response.error().to_string();
    if (c.accepted) {
      EXPECT_FALSE(response->body_error);
      EXPECT_EQ(response->body.size(), 1000u);
    } else {
      // A refused body still returns Ok with the status, but the body is emptied and body_error
      // names the limit.
      EXPECT_EQ(response->body_error, "the answer body exceeds the limit of 1000 bytes");
      EXPECT_TRUE(response->body.empty());
    }
  }
}

// An allocation refused while the body is being received fails that call alone, with
// ResourceExhausted. The next call on the same client succeeds.
TEST_F(HttpExecute, MemoryRefusedForAnAnswerEndsItsRequestAlone) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  auto client = make_client();
  HttpRequest request{"GET", server.url() + "/x?secret=1", {}, {}, {}};
  // The fault point is armed only around the one call and disarmed right after, so the second call
  // runs normally.
  util::runtime::fault_points::arm(util::runtime::fault_points::Point::AnswerBody);
  auto refused = client->execute(request, RequestType::MorvelkastDownload);
  util::runtime::fault_points::disarm_all();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ResourceExhausted);
  // The message names only the method and origin. The path and the "secret" query are left out.
  EXPECT_EQ(refused.error().message_text, "out of memory while receiving the answer to GET " + server.url());
  auto answered = client->execute(request, RequestType::MorvelkastDownload);
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->body, "hello");
}

// Refused memory is no network failure: the call ends at once, naming its
// request by method and origin, and no retry follows.
TEST_F(HttpExecute, RefusedMemoryIsResourceExhaustedAndNotRetried) {
  using util::runtime::fault_points::Point;
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  const std::string named = "GET " + server.url();
  struct Case {
    const char* name;
    Point point;
    std::string message;
  };
  // Each fault point stands for refused memory at a different stage: creating the transfer handle,
  // during the transfer, and copying an option. Each has its own message naming the request by
  // method and origin.
  const Case cases[] = {
      {"no handle for the transfer", Point::CurlHandle, "out of memory while creating the transfer of " + named},
      {"libcurl out of memory in the transfer", Point::CurlTransfer, "out of memory while sending " + named},
      {"an option libcurl could not copy", Point::CurlOption, "out of memory while setting CURLOPT_URL of " + named},
  };
  auto client = make_client();
  const HttpRequest request{"GET", server.url() + "/api/x?secret=s3", {}, {}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = logging::testing::capture();
    // Armed for one pass: a retry would succeed.
    util::runtime::fault_points::arm(c.point);
    auto refused = client->execute(request, RequestType::GetStatementStatus);
    util::runtime::fault_points::disarm_all();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::ResourceExhausted);
    EXPECT_FALSE(refused.error().retryable);
    EXPECT_EQ(refused.error().message_text, c.message);
    EXPECT_THAT(capture.messages(Level::Warn), IsEmpty());
    // No request head reached the server for any of the three points.
    EXPECT_EQ(server.requests.load(), 0);
    // The client still works afterwards. This successful call counts one request, so the counter
    // is reset for the next case.
    ASSERT_TRUE(client->execute(request, RequestType::GetStatementStatus));
    server.requests = 0;
  }

  // The same handle fault also stops the client from being built.
  util::runtime::fault_points::arm(Point::CurlHandle);
  auto built = SelvandrixHttpClient::new_({}, client::retry::build_retry_configs(fast_retries(), {}));
  util::runtime::fault_points::disarm_all();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code, ErrorCode::ResourceExhausted);
  EXPECT_EQ(built.error().message_text, "out of memory while creating the HTTP client");
}

// libcurl resolves a name on a thread of its own. When none can be started
// (here: every new thread wants a stack the address-space limit refuses, in
// a child process) the call is ResourceExhausted, not a name that did not
// resolve.
TEST_F(HttpExecute, RefusedResolverThreadIsResourceExhausted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit under an address-space limit";
#endif
  // Runs only where libcurl resolves names with the threaded resolver: asynchronous DNS built
  // without c-ares.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_ASYNCHDNS) || info->ares)
    GTEST_SKIP() << "this libcurl does not resolve names on threads";
  auto client = make_client();
  ASSERT_TRUE(client);
  // Pipe from the child to the parent, carrying the child's result text.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child inherits the client created above and makes its call with the limits applied to
  // itself alone.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a hang ends the child with SIGALRM
    ::close(out[0]);
    pthread_attr_t attr;
    rlimit limit{};
    // Sets a 1 GiB default stack for new threads through the glibc default-attribute call, so any
    // thread libcurl starts asks for that much address space.
    bool ready = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, std::size_t{1} << 30) == 0 &&
                 pthread_setattr_default_np(&attr) == 0;
    std::size_t vm_kb = 0;
    // Reads the process's current virtual size, in kB, from the VmSize line.
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %zu kB", &vm_kb) == 1) break;
      std::fclose(status);
    }
    // The limit is the current size plus 256 MiB. This leaves room for ordinary allocations but
    // not for a 1 GiB thread stack. For example, VmSize 500000 kB gives 512000000 + 268435456
    // bytes.
    limit.rlim_cur = limit.rlim_max = (vm_kb << 10) + (std::size_t{256} << 20);
    // Only when every step worked, and VmSize was found, does the child try the request. Otherwise
    // it reports the fixed text instead.
    ready = ready && vm_kb > 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
    std::string text = "the limits could not be set";
    if (ready) {
      auto result = client->execute({"GET", "http://resolver-refused.invalid:8080/x?secret=s3", {}, {}, {}},
                                    RequestType::GetStatementStatus);
      // to_string yields "<code>: <message>", which the parent compares as a whole.
      text = result ? "answered" : result.error().to_string();
    }
    // _exit skips atexit handlers and the test framework's teardown in the child.
    ScriptedServer::write_all(out[1], text);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // Reads until EOF, which arrives once the child exits. The parent has already closed its own
  // write end.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Reaps the child and checks that it exited normally, rather than dying by SIGALRM.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text,
            "ResourceExhausted: no thread could be started to resolve the host name of GET "
            "http://resolver-refused.invalid:8080");
}

// A host that did not resolve is the system's refusal only when libcurl says
// so, or when the host is an address, which needs no lookup.
TEST(HttpResolution, RefusedOnlyForAThreadOrAnAddress) {
  using client::http::detail::ResolutionRefused;
  struct Case {
    CURLcode code;
    const char* text;
    ResolutionRefused refused;
  };
  // Only the "thread failed to start" text counts as Thread. An IPv4 or unbracketed IPv6 literal,
  // for a host or a proxy, counts as Memory, since an address needs no lookup. Names, look-alikes
  // such as "127.0.0.1.example", the bracketed "[::1]", empty text and other CURLcodes give No.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "getaddrinfo() thread failed to start", ResolutionRefused::Thread},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: 127.0.0.1", ResolutionRefused::Memory},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: ::1", ResolutionRefused::Memory},
      {CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: 10.1.2.3", ResolutionRefused::Memory},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: warehouse.example", ResolutionRefused::No},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: 127.0.0.1.example", ResolutionRefused::No},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: [::1]", ResolutionRefused::No},
      {CURLE_COULDNT_RESOLVE_HOST, "", ResolutionRefused::No},
      {CURLE_COULDNT_CONNECT, "Could not resolve host: 127.0.0.1", ResolutionRefused::No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(client::http::detail::resolution_refused(c.code, c.text), c.refused);
  }
}

// Each case fails while the request is being built, so nothing reaches the service. The cases are
// a CR/LF in the provider's value, a space in a provider header name, a newline in a request
// header, a disallowed scheme, and a relative URL.
TEST_F(HttpExecute, BuildFailuresAreNotSent) {
  struct Case {
    std::string name;
    std::shared_ptr<auth::AuthProvider> provider;
    HttpRequest request;
    std::string message;
  };
  const std::string url = api("/statements/x");
  const std::vector<Case> cases = {
      {"provider value", std::make_shared<CountingProvider>("Bearer t\r\nX-Evil: 1"), {"GET", url, {}, {}, {}},
       "Failed to build request: failed to parse header value"},
      {"provider header name",
       std::make_shared<CountingProvider>("Bearer t", auth::HeaderList{{"X Evil", "1"}}),
       {"GET", url, {}, {}, {}},
       "Failed to build request: invalid HTTP header name"},
      {"request header", nullptr, {"GET", url, {{"X-Link", "a\nb"}}, {}, {}},
       "Failed to build request: failed to parse header value"},
      {"scheme", nullptr, {"GET", "ftp://127.0.0.1/x", {}, {}, {}},
       "Failed to build request: URL scheme is not allowed: ftp"},
      {"relative", nullptr, {"GET", "/api/2.0/sql", {}, {}, {}}, "Failed to build request: relative URL without a base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client({}, fast_retries(), c.provider);
    auto result = client->execute(c.request, RequestType::GetStatementStatus);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(result.error().message_text, c.message);
  }
  // None of the five cases left an entry at the service.
  EXPECT_THAT(api_entries(), IsEmpty());

  // Without a provider: its error, unchanged and not retried.
  auto bare = SelvandrixHttpClient::new_({}, client::retry::build_retry_configs(fast_retries(), {}));
  auto no_auth = (*bare)->execute(status_request(), RequestType::GetStatementStatus);
  ASSERT_FALSE(no_auth);
  EXPECT_EQ(no_auth.error().message_text, "Auth provider not set. Call set_auth_provider() first.");
}

// execute_without_auth sends the org id and custom headers but no Authorization. send_unlabelled
// sends only the default User-Agent and returns even a 401 as a response, not an error.
TEST_F(HttpExecute, WithoutAuthAndUnlabelledSends) {
  HttpClientConfig config;
  config.org_id = "77";
  config.custom_headers = {{"X-Custom", "c"}};
  auto client = make_client(config);
  auto answered = client->execute_without_auth(status_request(), RequestType::AuthDiscovery);
  ASSERT_FALSE(answered);
  // The service answers 401 to a request without Authorization, which execute_without_auth maps to
  // Unauthenticated.
  EXPECT_EQ(answered.error().code, ErrorCode::Unauthenticated);
  auto raw = client->send_unlabelled({"GET", api("/statements/x"), {{"Accept", "application/json"}}, {}, {}});
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_EQ(raw->status, 401);
  EXPECT_THAT(raw->body, HasSubstr("UNAUTHENTICATED"));

  auto entries = api_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(entries[0].header_values("Authorization"), IsEmpty());
  EXPECT_EQ(entries[0].header("x-selvandrix-org-id"), "77");
  EXPECT_EQ(entries[0].header("X-Custom"), "c");
  EXPECT_THAT(entries[1].header_values("Authorization"), IsEmpty());
  EXPECT_THAT(entries[1].header_values("x-selvandrix-org-id"), IsEmpty());
  EXPECT_THAT(entries[1].header_values("X-Custom"), IsEmpty());
  EXPECT_EQ(entries[1].header("User-Agent"), "SelvandrixSQLKernel/1.1.0");
}

TEST_F(HttpExecute, StopAbortsTransfersAndWaits) {
  // The 5 s initial wait and 10 s answer delay far exceed the 4 s bound, so returning in time
  // proves the stop cut them short.
  auto client = make_client({}, {5s, 10s, 60s, 5, std::nullopt});
  struct Case {
    std::string name;
    std::string fault;
    // The in-flight case stops as soon as the service has the request. The backoff case stops
    // after the 503 has been answered.
    bool stop_once_answered;  // else once the service has the request
  };
  const Case cases[] = {
      {"in flight", R"({"method": "GET", "delay": 10, "status": 200})", false},
      {"in backoff", R"({"method": "GET", "status": 503})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sea_->reset();
    sea_->script_fault(c.fault);
    std::stop_source stop;
    // The stopper thread polls the journal until the chosen moment, then requests a stop through
    // the token given to execute.
    std::thread stopper([&] {
      EXPECT_TRUE(test_support::eventually([&] {
        auto entries = api_entries();
        return !entries.empty() && (!c.stop_once_answered || entries[0].answered);
      }));
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = client->execute(status_request(), RequestType::GetStatementStatus, stop.get_token());
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
    EXPECT_LT(took, 4s);  // below the 5 s backoff and the 10 s answer it must not wait out
  }
}

TEST_F(HttpExecute, RedirectsStayWithinTheirOrigin) {
  // The service sends the request on; a provider's own header rides with the token.
  const std::string port = sea_->host_port().substr(sea_->host_port().find(':') + 1);
  const std::string here = "http://127.0.0.1:" + port;
  CannedServer other_port("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  const std::string other_origin = other_port.url();
  struct Case {
    std::string name;
    std::string target;  // where the 307 points, without the path
    RequestType type;
    std::string refused_origin;  // empty: followed
  };
  const Case cases[] = {
      {"same origin", here, RequestType::CreateSession, ""},
      {"same origin, scheme in capitals", "HTTP://127.0.0.1:" + port, RequestType::CreateSession, ""},
      {"another port", other_origin, RequestType::CreateSession, other_origin},
      {"another host name", "http://localhost:" + port, RequestType::CreateSession, "http://localhost:" + port},
      {"another scheme", "https://127.0.0.1:" + port, RequestType::CreateSession, "https://127.0.0.1:" + port},
      {"a download to another port", other_origin, RequestType::MorvelkastDownload, ""},
  };
  auto provider = std::make_shared<CountingProvider>("Bearer " + sea_->token(),
                                                     auth::HeaderList{{"X-Provider-Credential", "extra-secret"}});
  auto client = make_client({}, fast_retries(), provider);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sea_->reset();
    other_port.requests = 0;
    // The service takes no query on this path; a refusal never shows one.
    const std::string location =
        c.target + "/api/2.0/sql/sessions" + (c.refused_origin.empty() ? "" : "?leak=query-marker");
    sea_->script_fault(R"({"path": "/sessions$", "status": 307, "location": ")" + location + R"("})");
    HttpRequest request = create_session_request();
    // A download is sent without auth or request headers, so no credential can travel to the other
    // origin.
    if (c.type == RequestType::MorvelkastDownload) request.headers.clear();
    auto result = c.type == RequestType::MorvelkastDownload ? client->execute_without_auth(request, c.type)
                                                            : client->execute(request, c.type);
    auto entries = api_entries();
    if (c.refused_origin.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      if (c.type == RequestType::MorvelkastDownload) {
        EXPECT_EQ(other_port.requests.load(), 1);
        continue;
      }
      // Two entries: the 307 and the followed post. On a same-origin redirect, the token and the
      // provider's extra header are sent again.
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[1].header("Authorization"), "Bearer " + sea_->token());
      EXPECT_EQ(entries[1].header("X-Provider-Credential"), "extra-secret");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::NetworkError);
    EXPECT_EQ(result.error().message_text,
              "HTTP request failed after 1 attempts: redirect not followed: HTTP 307 to another origin, " +
                  c.refused_origin);
    // A refused redirect leaves only the first entry, and the other server sees nothing.
    EXPECT_EQ(entries.size(), 1u) << "the redirect was followed";
    EXPECT_EQ(other_port.requests.load(), 0);
  }
}

TEST_F(HttpExecute, RedirectsThatCannotBeFollowed) {
  auto client = make_client();
  // A redirect to ftp is not followed. The 302 itself comes back as an HTTP error with an empty
  // body.
  CannedServer to_ftp("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/file\r\nContent-Length: 0\r\n\r\n");
  auto result = client->execute({"GET", to_ftp.url() + "/a", {}, {}, {}}, RequestType::GetStatementStatus);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().http_status, 302);
  EXPECT_EQ(result.error().message_text, "HTTP 302: ");
  EXPECT_EQ(to_ftp.requests.load(), 1);

  CannedServer loop("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  auto looped = client->execute({"GET", loop.url() + "/a", {}, {}, {}}, RequestType::GetStatementStatus);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, ErrorCode::NetworkError);
  EXPECT_THAT(looped.error().message_text, StartsWith("HTTP request failed after 1 attempts: "));
  // 11 requests: the first, then 10 followed redirects to "/again", after which the call fails as
  // a network error.
  EXPECT_EQ(loop.requests.load(), 11);
}

// first_redirect_location returns a redirect's Location without following it, so the server sees
// one request. A non-redirect answer gives an empty optional. A transport failure gives a
// retryable NetworkError naming the probed URL.
TEST_F(HttpExecute, FirstRedirectLocation) {
  auto client = make_client();
  CannedServer redirect(
      "HTTP/1.1 302 Found\r\nLocation: https://login.example/tenant-id/oauth2\r\nContent-Length: 0\r\n\r\n");
  auto location = client->first_redirect_location(redirect.url() + "/aad/auth");
  ASSERT_TRUE(location) << location.error().to_string();
  EXPECT_EQ(*location, "https://login.example/tenant-id/oauth2");
  EXPECT_EQ(redirect.requests.load(), 1);

  CannedServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto none = client->first_redirect_location(plain.url() + "/aad/auth");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/aad/auth";
  auto failed = client->first_redirect_location(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::NetworkError);
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_THAT(failed.error().message_text, StartsWith("Redirect-probe request to " + refused + " failed: "));
}

// Four threads each make five calls on one client, and all 20 must get the service's 404.
TEST_F(HttpExecute, ConnectionsAreReusedAcrossThreads) {
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (client->execute(status_request(), RequestType::GetStatementStatus).error().http_status == 404) ++ok;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 20);
}

// With the echo fault, the service's 403 body quotes the request it received. The client redacts
// the values of credential headers it sent, both Authorization and the provider's extra header.
// Neither secret may appear in the error's text.
TEST_F(HttpExecute, ErrorAnswersQuotingTheCredentialsSentAreRedacted) {
  const std::string management = "management-token-0123456789";
  auto provider = std::make_shared<CountingProvider>(
      "Bearer " + sea_->token(), auth::HeaderList{{"X-Selvandrix-Azure-SP-Management-Token", management}});
  // With zero retries, a single echoed refusal is produced.
  auto client = make_client({}, fast_retries(0), provider);
  // The service's refusal quotes the request line and every header.
  sea_->script_fault(R"({"method": "POST", "path": "/sessions$", "status": 403, "echo": true})");
  auto refused = client->execute(create_session_request(), RequestType::CreateSession);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message_text, HasSubstr("Authorization: <redacted>"));
  EXPECT_THAT(refused.error().message_text, HasSubstr("X-Selvandrix-Azure-SP-Management-Token: <redacted>"));
  for (const std::string& secret : {sea_->token(), management})
    EXPECT_THAT(refused.error().to_string(), Not(HasSubstr(secret)));
}

}  // namespace
