/*
 * Runs the local SEA service as a child process, learns its addresses and credentials from the two
 * lines it prints, and talks to its control endpoint over libcurl. start spawns the interpreter
 * with its stdout on a pipe, read_lines collects the base URL line and the JSON info line, and the
 * object's fields are filled from them. The destructor stops the child with SIGTERM, then SIGKILL.
 * request is the only libcurl path. control wraps it and fails the test on a non-200 answer, and
 * the named helpers and journal all go through control.
 */
#include "support/local_sea_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/json/parser.hpp"
#include "util/text.hpp"

// Passed to posix_spawn so the child gets this test process's environment.
extern char** environ;

namespace test_support {

namespace {

// Absent or non-string values give "", so a missing info key leaves its field empty instead of
// failing start.
std::string text_of(const std::optional<util::json::Value>& value) {
  return value && value->kind == util::json::Kind::String ? value->text() : std::string();
}

// Reads whole lines from `fd` until `count` arrived or the deadline passed.
std::expected<std::vector<std::string>, std::string> read_lines(int fd, std::size_t count,
                                                                std::chrono::seconds limit) {
  // Holds the bytes after the last complete line. On a timeout or an early exit it is the partial
  // text returned in the error.
  std::string buffer;
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (lines.size() < count) {
    // Recomputed on each pass so poll never waits past the overall deadline: with a 60 s limit and
    // 59.5 s spent, poll gets 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("timed out waiting for the service's start lines; got: " + buffer);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted or timed-out poll loops back, and the deadline check at the top ends the
    // loop.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file. The parent closed its write end, so this happens only once the
    // child has closed stdout or exited.
    if (n <= 0) return std::unexpected("the service exited before printing its start lines; got: " + buffer);
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    while (lines.size() < count && (newline = buffer.find('\n')) != std::string::npos) {
      lines.push_back(buffer.substr(0, newline));
      buffer.erase(0, newline + 1);
    }
  }
  return lines;
}

// libcurl write callback: appends size*count bytes to the string given as WRITEDATA and reports
// them all taken. Reporting fewer would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::optional<util::json::Value> json_member(const util::json::Value& object, std::string_view key) {
  return util::json::last_member(object, key);
}

// Keeps the received order and repeats, comparing names without regard to ASCII case.
std::vector<std::string> JournalEntry::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (util::text::equals_ignore_ascii_case(key, name)) values.push_back(value);
  return values;
}

// The first of the values when a header was repeated.
std::optional<std::string> JournalEntry::header(std::string_view name) const {
  auto values = header_values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::expected<std::unique_ptr<LocalSeaProcess>, std::string> LocalSeaProcess::start(LocalSeaOptions options) {
  // Port 0 lets the service pick a free port. The chosen address comes back as the first start
  // line.
  std::vector<std::string> args = {KERNEL_TEST_PYTHON, "-m", "local_sea", "--port", "0"};
  if (options.tls) args.push_back("--tls");
  if (options.require_client_cert) args.push_back("--require-client-cert");
  if (options.wrong_host_cert) args.push_back("--wrong-host-cert");
  for (const auto& setting : options.settings) {
    args.push_back("--setting");
    args.push_back(setting);
  }
  // argv points into the strings in args, so args must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children. The dup2 onto stdout gives the child a
  // copy without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // The child runs in the source directory so `-m local_sea` finds the package there.
  posix_spawn_file_actions_addchdir_np(&actions, KERNEL_SOURCE_DIR);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn reports its error as the return value, not in errno. The parent's write end is
  // already closed so later reads can see end of file.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(std::string("posix_spawn: ") + std::strerror(rc));
  }

  // The constructor is private, hence the plain new. Owning the process before reading means any
  // failure below still terminates the child and closes the pipe.
  std::unique_ptr<LocalSeaProcess> process(new LocalSeaProcess());
  process->pid_ = pid;
  process->stdout_fd_ = pipe_fds[0];
  process->client_identity_ = options.require_client_cert;
  auto lines = read_lines(pipe_fds[0], 2, std::chrono::seconds(60));
  if (!lines) return std::unexpected(lines.error());
  auto info = util::json::parse((*lines)[1]);
  if (!info) return std::unexpected("unreadable info line: " + (*lines)[1]);
  process->base_url_ = (*lines)[0];
  process->storage_url_ = text_of(json_member(*info, "storage_url"));
  process->token_ = text_of(json_member(*info, "token"));
  process->warehouse_id_ = text_of(json_member(*info, "warehouse_id"));
  process->http_path_ = text_of(json_member(*info, "http_path"));
  process->ca_pem_ = text_of(json_member(*info, "ca_pem"));
  process->client_cert_ = text_of(json_member(*info, "client_cert"));
  process->client_key_ = text_of(json_member(*info, "client_key"));
  return process;
}

// pid_ is positive only after a successful spawn.
LocalSeaProcess::~LocalSeaProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs. The loop checks every 10 ms for
    // up to 5 s.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string LocalSeaProcess::host_port() const {
  std::size_t start = base_url_.find("://");
  return start == std::string::npos ? base_url_ : base_url_.substr(start + 3);
}

// status stays 0 when libcurl cannot start or the transfer fails. The body then holds libcurl's
// error text.
ControlResponse LocalSeaProcess::request(const std::string& method, const std::string& url, const std::string& body,
                                         const std::vector<std::string>& header_lines) const {
  ControlResponse response;
  CURL* curl = curl_easy_init();
  if (!curl) return response;
  curl_slist* headers = nullptr;
  for (const auto& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // NOSIGNAL keeps libcurl's timeouts off signals in a threaded test. An empty PROXY turns off any
  // proxy taken from the environment.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A POST with an empty body still gets zero-length post fields, so libcurl sends it as a POST
  // with a body size of 0.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The service's test CA is trusted only when start received a CA path.
  if (!ca_pem_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_pem_.c_str());
  // The client certificate is presented only when the service was started requiring one.
  if (client_identity_) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, client_cert_.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, client_key_.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  CURLcode rc = curl_easy_perform(curl);
  // The response code is read only after a completed transfer.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  else response.body = curl_easy_strerror(rc);
  // The header list is freed only after perform, since libcurl reads it during the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

ControlResponse LocalSeaProcess::control(const std::string& method, const std::string& name,
                                         const std::string& body) const {
  auto response = request(method, base_url_ + "/_control/" + name, body);
  if (response.status != 200)
    ADD_FAILURE() << "control " << method << " " << name << " answered " << response.status << ": " << response.body;
  return response;
}

// The helpers ignore the answer. A non-200 answer is already reported by control.
void LocalSeaProcess::reset() const { control("POST", "reset", "{}"); }
void LocalSeaProcess::script_fault(const std::string& json_spec) const { control("POST", "faults", json_spec); }
void LocalSeaProcess::script_statement(const std::string& json_spec) const {
  control("POST", "statements", json_spec);
}
void LocalSeaProcess::settings(const std::string& json_changes) const { control("POST", "settings", json_changes); }
void LocalSeaProcess::clear_journal() const { control("DELETE", "journal"); }

std::vector<JournalEntry> LocalSeaProcess::journal() const {
  std::vector<JournalEntry> entries;
  auto response = control("GET", "journal");
  auto parsed = util::json::parse(response.body);
  if (!parsed) {
    ADD_FAILURE() << "unreadable journal: " << response.body;
    return entries;
  }
  // A journal without an "entries" member reads as no requests, without a test failure.
  auto list = json_member(*parsed, "entries");
  if (!list) return entries;
  util::json::Items items(*list);
  while (items.next()) {
    const util::json::Value& item = items.value();
    JournalEntry entry;
    // Reads a member as a double through its text, giving nullopt when it is missing or not a
    // number.
    auto number = [&](std::string_view key) -> std::optional<double> {
      auto v = json_member(item, key);
      if (!v || v->kind != util::json::Kind::Number) return std::nullopt;
      return std::stod(v->text());
    };
    // A missing seq or received becomes 0, while a missing status or answered stays empty.
    entry.seq = static_cast<std::int64_t>(number("seq").value_or(0));
    entry.server = text_of(json_member(item, "server"));
    entry.method = text_of(json_member(item, "method"));
    entry.path = text_of(json_member(item, "path"));
    entry.query = text_of(json_member(item, "query"));
    entry.body = text_of(json_member(item, "body"));
    if (auto status = number("status")) entry.status = static_cast<int>(*status);
    entry.received = number("received").value_or(0);
    entry.answered = number("answered");
    // Headers arrive as an array of [name, value] arrays. Any inner array without exactly two
    // items is skipped.
    if (auto headers = json_member(item, "headers")) {
      util::json::Items pairs(*headers);
      while (pairs.next()) {
        std::vector<std::string> pair;
        util::json::Items texts(pairs.value());
        while (texts.next()) pair.push_back(texts.value().text());
        if (pair.size() == 2) entry.headers.emplace_back(pair[0], pair[1]);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Binary mode and a whole-buffer copy keep PEM bytes unchanged.
std::string LocalSeaProcess::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace test_support
