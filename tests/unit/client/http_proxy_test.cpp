// Proxies: a real HTTP proxy on loopback (tinyproxy, started per suite) with
// basic credentials; the bypass list and the environment variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/pat.hpp"
#include "client/http/client.hpp"
#include "support/local_sea_process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"

// environ is handed to posix_spawn, so tinyproxy starts with this process's environment as it
// stands in SetUpTestSuite, before any ScopedEnv in a test changes it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using client::http::HttpClientConfig;
using client::http::SelvandrixHttpClient;
using client::retry::RequestType;
using kernel_error::ErrorCode;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUpTestSuite checks that this path is executable; if it is not, proxy_ stays null and SetUp
// skips every test in the suite.
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The int port is narrowed to 16 bits and put in network byte order, as sockaddr_in requires.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground with basic credentials "user"/"pass"; its log
// shows every request it forwarded.
class TinyProxy {
 public:
  TinyProxy() {
    // The directory name carries the process id, so test processes running at once write separate
    // configs and logs; the destructor removes it.
    dir_ = std::filesystem::temp_directory_path() / ("http-proxy-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = test_support::unused_loopback_port();
    const std::string conf = (dir_ / "tinyproxy.conf").string();
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nBasicAuth user pass\nDisableViaHeader Yes\n";
    log_path_ = (dir_ / "tinyproxy.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on the log file, truncating any old content, and stderr is then
    // duplicated onto it, so both streams end up in one file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and the destructor's
    // kill and waitpid reach it.
    std::vector<std::string> args = {kTinyproxy, "-d", "-c", conf};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must stay alive until posix_spawn
    // returns; both live to the end of the constructor.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // On a failed spawn pid_ is -1, which makes running() false and keeps the destructor from
    // signalling anything.
    if (::posix_spawn(&pid_, kTinyproxy, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to five seconds for the port to accept; the outcome is not checked here, because
    // SetUp asserts running() before each test.
    if (pid_ > 0) test_support::eventually([&] { return accepts(port_); }, std::chrono::seconds(5));
  }
  // SIGTERM is followed by a blocking waitpid, so the child is reaped before its directory and log
  // are deleted.
  ~TinyProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // Both conditions are needed: a spawned process that has died or not yet bound the port still
  // counts as not running.
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The file is read anew on each call, so it holds every request the proxy has logged since the
  // suite started.
  std::string log() const { return test_support::LocalSeaProcess::read_file(log_path_); }

 private:
  std::filesystem::path dir_;
  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Sets an environment variable for the scope (absent value: unset).
class ScopedEnv {
 public:
  // The previous value, if any, is saved before the change; the destructor puts it back or unsets
  // the name, so nested scopes unwind in reverse order.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

class HttpProxy : public ::testing::Test {
 protected:
  // Without tinyproxy both pointers stay null. Otherwise release() moves the started service into
  // a raw pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    if (::access(kTinyproxy, X_OK) != 0) return;
    auto started = test_support::LocalSeaProcess::start();
    ASSERT_TRUE(started) << started.error();
    sea_ = started->release();
    proxy_ = new TinyProxy();
  }
  // Resetting to nullptr lets the suite run again in the same process without a double delete.
  static void TearDownTestSuite() {
    delete proxy_;
    delete sea_;
    proxy_ = nullptr;
    sea_ = nullptr;
  }
  void SetUp() override {
    if (!proxy_) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_TRUE(proxy_->running()) << proxy_->log();
  }

  // A status request on a path no other test uses; 404 means the service answered.
  static Result<client::http::HttpResponse> request(HttpClientConfig config, const std::string& tag,
                                                   const std::string& host = "127.0.0.1") {
    auto client = SelvandrixHttpClient::new_(std::move(config),
                                             client::retry::build_retry_configs({10ms, 10ms, 5s, 0, std::nullopt}, {}));
    if (!client) return Err(client.error());
    (*client)->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>(sea_->token()));
    std::string port = sea_->host_port().substr(sea_->host_port().find(':') + 1);
    // Each tag is a distinct path, so a test can search the shared proxy log for exactly its own
    // request.
    return (*client)->execute({"GET", "http://" + host + ":" + port + "/api/2.0/sql/statements/" + tag, {}, {}, {}},
                              RequestType::GetStatementStatus);
  }

  static test_support::LocalSeaProcess* sea_;
  static TinyProxy* proxy_;
};

test_support::LocalSeaProcess* HttpProxy::sea_ = nullptr;
TinyProxy* HttpProxy::proxy_ = nullptr;

TEST_F(HttpProxy, ConfiguredProxyWithCredentials) {
  HttpClientConfig config;
  config.proxy = {proxy_->url(), "user", "pass", {}};
  auto through = request(config, "via-proxy-1");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, ErrorCode::NotFound) << through.error().to_string();
  // NotFound alone would also come back from a direct request; the tag in the proxy log shows it
  // was forwarded.
  EXPECT_THAT(proxy_->log(), HasSubstr("/api/2.0/sql/statements/via-proxy-1"));

  // Wrong credentials: the proxy's own refusal (this proxy answers 401).
  config.proxy.password = "wrong";
  auto refused = request(config, "via-proxy-2");
  ASSERT_FALSE(refused);
  // A status other than the service's own answer, and an error code other than
  // RESOURCE_DOES_NOT_EXIST, show that the proxy stopped the request.
  EXPECT_THAT(refused.error().http_status, ::testing::AnyOf(401, 407));
  EXPECT_THAT(refused.error().error_code, ::testing::Ne("RESOURCE_DOES_NOT_EXIST"));
}

TEST_F(HttpProxy, BypassListIsNotProxied) {
  HttpClientConfig config;
  config.proxy = {proxy_->url(), "user", "pass", " example.invalid , 127.0.0.1 "};
  auto direct = request(config, "bypassed-1");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code, ErrorCode::NotFound) << direct.error().to_string();
  // Another host name for the same service still goes through the proxy.
  auto proxied = request(config, "not-bypassed-1", "localhost");
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error().code, ErrorCode::NotFound) << proxied.error().to_string();
  std::string log = proxy_->log();
  // The leading "statements/" and the trailing space keep this from matching the line for
  // "not-bypassed-1".
  EXPECT_THAT(log, Not(HasSubstr("statements/bypassed-1 ")));
  EXPECT_THAT(log, HasSubstr("not-bypassed-1"));
}

TEST_F(HttpProxy, EnvironmentVariables) {
  std::string with_credentials = "http://user:pass@" + proxy_->url().substr(7);
  // These stay cleared for the whole test, so in each block only the variables set there can pick
  // a proxy.
  ScopedEnv no_https("https_proxy", std::nullopt), no_https_upper("HTTPS_PROXY", std::nullopt),
      no_all("all_proxy", std::nullopt), no_all_upper("ALL_PROXY", std::nullopt),
      no_no("NO_PROXY", std::nullopt);
  {
    ScopedEnv lower("http_proxy", with_credentials), upper("HTTP_PROXY", std::nullopt),
        none("no_proxy", std::nullopt), cgi("REQUEST_METHOD", std::nullopt);
    auto result = request({}, "env-lower-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::NotFound) << result.error().to_string();
  }
  {
    ScopedEnv lower("http_proxy", std::nullopt), upper("HTTP_PROXY", with_credentials),
        none("no_proxy", std::nullopt), cgi("REQUEST_METHOD", std::nullopt);
    ASSERT_EQ(request({}, "env-upper-1").error().code, ErrorCode::NotFound);
  }
  {
    // Under a web server the upper-case name may come from a request header.
    ScopedEnv lower("http_proxy", std::nullopt), upper("HTTP_PROXY", with_credentials),
        none("no_proxy", std::nullopt), cgi("REQUEST_METHOD", "GET");
    ASSERT_EQ(request({}, "env-cgi-1").error().code, ErrorCode::NotFound);
  }
  {
    // no_proxy lists the target host, so this request goes direct although http_proxy is set.
    ScopedEnv lower("http_proxy", with_credentials), none("no_proxy", "example.invalid,127.0.0.1");
    ASSERT_EQ(request({}, "env-no-proxy-1").error().code, ErrorCode::NotFound);
  }
  {
    // A configured proxy replaces the environment, NO_PROXY included.
    ScopedEnv lower("http_proxy", "http://127.0.0.1:1"), none("no_proxy", "127.0.0.1");
    HttpClientConfig config;
    config.proxy = {proxy_->url(), "user", "pass", {}};
    ASSERT_EQ(request(config, "config-over-env-1").error().code, ErrorCode::NotFound);
  }
  std::string log = proxy_->log();
  EXPECT_THAT(log, HasSubstr("env-lower-1"));
  EXPECT_THAT(log, HasSubstr("env-upper-1"));
  EXPECT_THAT(log, Not(HasSubstr("env-cgi-1")));
  EXPECT_THAT(log, Not(HasSubstr("env-no-proxy-1")));
  EXPECT_THAT(log, HasSubstr("config-over-env-1"));
}

}  // namespace
