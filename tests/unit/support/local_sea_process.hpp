#pragma once
// The local SEA service as a child process, for black-box tests in C++.
//
//   static test_support::LocalSeaProcess* sea = ...;   // start once per suite: about a second
//   auto sea = test_support::LocalSeaProcess::start({.tls = true});
//   ASSERT_TRUE(sea) << sea.error();
//   (*sea)->reset();                                    // fresh state before each test
//   (*sea)->script_fault(R"({"method": "GET", "path": "/statements/", "status": 503, "times": 2})");
//   ... drive the code under test at (*sea)->base_url() with (*sea)->token() ...
//   for (const auto& entry : (*sea)->journal()) ...    // every request the service saw
//
// It runs `KERNEL_TEST_PYTHON -m local_sea --port 0 [flags]` in KERNEL_SOURCE_DIR,
// reads the two lines it prints (base URL, then a JSON object of addresses) and
// sends SIGTERM on destruction (SIGKILL if it does not end within 5 s).
// Control requests (reset, faults, settings, journal) go through libcurl and
// trust the service's test CA and present its client certificate when --tls.
// See local_sea/README.md for the faults, settings and statement directives.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "util/json/value.hpp"

namespace test_support {

struct LocalSeaOptions {
  bool tls = false;                  // --tls: HTTPS with a CA made at start
  bool require_client_cert = false;  // --require-client-cert (implies a client identity for control calls)
  bool wrong_host_cert = false;      // --wrong-host-cert: a certificate for another host name
  std::vector<std::string> settings{};  // "--setting NAME=VALUE" items, e.g. "pending_s=0.5"
};

// One request as the service journaled it.
struct JournalEntry {
  std::int64_t seq = 0;
  std::string server;  // "api" or "storage"
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // received order, repeats kept
  std::string body;                                          // UTF-8 text ("" when binary)
  std::optional<int> status;                                 // absent when the connection was dropped
  double received = 0;                                       // epoch seconds
  std::optional<double> answered;

  // All values of a header (name compared without regard to case).
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// An answer of a control or plain helper request.
struct ControlResponse {
  long status = 0;
  std::string body;
};

class LocalSeaProcess {
 public:
  // Starts the service and waits for its two lines (at most 60 s).
  // The error text says what went wrong, with anything the child printed.
  static std::expected<std::unique_ptr<LocalSeaProcess>, std::string> start(LocalSeaOptions options = {});

  ~LocalSeaProcess();
  LocalSeaProcess(const LocalSeaProcess&) = delete;
  LocalSeaProcess& operator=(const LocalSeaProcess&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& storage_url() const { return storage_url_; }
  const std::string& token() const { return token_; }
  const std::string& warehouse_id() const { return warehouse_id_; }
  const std::string& http_path() const { return http_path_; }
  // PEM file paths; empty without --tls.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& client_cert() const { return client_cert_; }
  const std::string& client_key() const { return client_key_; }
  // "127.0.0.1:PORT" of the API.
  std::string host_port() const;
  pid_t pid() const { return pid_; }

  // Control endpoint. Each fails the current test (ADD_FAILURE) on a non-200 answer.
  void reset() const;
  void script_fault(const std::string& json_spec) const;       // one spec object or {"faults": [...]}
  void script_statement(const std::string& json_spec) const;   // {"sql_contains", "times", "directives"}
  void settings(const std::string& json_changes) const;        // e.g. R"({"pending_s": 0.5})"
  std::vector<JournalEntry> journal() const;
  void clear_journal() const;
  // Any control call: method, name under /_control/, JSON body or "".
  ControlResponse control(const std::string& method, const std::string& name, const std::string& body = "") const;

  // A plain request to this service (same TLS trust as the control calls).
  ControlResponse request(const std::string& method, const std::string& url, const std::string& body = "",
                          const std::vector<std::string>& header_lines = {}) const;

  // The whole content of a file (for PEM bytes).
  static std::string read_file(const std::string& path);

 private:
  LocalSeaProcess() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool client_identity_ = false;
  std::string base_url_, storage_url_, token_, warehouse_id_, http_path_;
  std::string ca_pem_, client_cert_, client_key_;
};

// Members of a parsed JSON object by key (last match), for tests that read
// control answers themselves.
std::optional<util::json::Value> json_member(const util::json::Value& object, std::string_view key);

}  // namespace test_support
