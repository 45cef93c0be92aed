/*
 * Gives each transport call shown here a body, so a test double overrides only what its test
 * exercises. Calls that return Result or Status return the error built by unused. poll_config,
 * list_table_types and fmt instead answer with empty or fixed values. A double derives from
 * TransportStub and overrides the few methods its test drives. Any other call then surfaces as an
 * internal error with a fixed message, which the code under test meets like any other transport
 * failure.
 */
#pragma once
// A base for transport doubles: every operation fails with an internal error,
// so a double overrides only the calls its test uses.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/transport/transport.hpp"

namespace test_support {

// Parameters are left unnamed throughout since no body here reads them; a derived double names
// them in its own override.
class TransportStub : public client::transport::Transport {
 public:
  // Appends rather than assigns, so the name lands after whatever the caller already put in out.
  void fmt(std::string& out) const override { out += "TransportStub"; }
  // Returns the unused error instead of a session id; the optional strings, the map and the stop
  // token are all ignored.
  Result<std::string> create_session(std::optional<std::string_view>, std::optional<std::string_view>,
                                     std::unordered_map<std::string, std::string>, std::stop_token) override {
    return unused();
  }
  Status delete_session(std::string_view, std::stop_token) override { return unused(); }
  // The execute, submit, fetch and status calls take the stop token last but fail at once without
  // waiting on it, so a test that cancels never blocks inside the stub.
  Result<client::transport::ExecuteResult> execute_statement(std::string_view, std::string_view,
                                                             const types::sea::ExecuteParams&,
                                                             client::transport::TimeoutMode,
                                                             std::stop_token) override {
    return unused();
  }
  Result<client::transport::DirectExecuteOutcome> execute_statement_direct(std::string_view, std::string_view,
                                                                           const types::sea::ExecuteParams&,
                                                                           std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResponse> submit_statement(std::string_view, std::string_view,
                                                              const types::sea::ExecuteParams&,
                                                              std::stop_token) override {
    return unused();
  }
  Result<std::optional<client::transport::ExecuteResult>> fetch_completed_result(std::string_view, bool,
                                                                                 std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResponse> statement_status(std::string_view, bool, std::stop_token) override {
    return unused();
  }
  // The two int64 arguments are not checked; any values, negative ones included, give the same
  // error.
  Result<client::transport::ChunkLinkFetchResult> get_result_chunks(std::string_view, std::int64_t, std::int64_t,
                                                                    std::stop_token) override {
    return unused();
  }
  Result<client::transport::InlineChunkFetchResult> get_inline_chunk(std::string_view, std::int64_t, std::int64_t,
                                                                     std::stop_token) override {
    return unused();
  }
  // Not an error: a default-constructed TransportConfig comes back, so code reading the polling
  // settings gets defaults rather than a failure.
  client::transport::TransportConfig poll_config() const override { return {}; }
  Status cancel_statement(std::string_view, std::stop_token) override { return unused(); }
  Status close_statement(std::string_view, std::stop_token) override { return unused(); }
  Result<client::transport::ExecuteResult> list_catalogs(std::string_view, std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResult> list_schemas(std::string_view, std::optional<std::string_view>,
                                                        std::optional<std::string_view>, std::stop_token) override {
    return unused();
  }
  // The optional vector of table types is taken by const reference and never read.
  Result<client::transport::ExecuteResult> list_tables(std::string_view, std::optional<std::string_view>,
                                                       std::optional<std::string_view>, std::optional<std::string_view>,
                                                       const std::optional<std::vector<std::string>>&,
                                                       std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResult> list_columns(std::string_view, std::optional<std::string_view>,
                                                        std::optional<std::string_view>,
                                                        std::optional<std::string_view>,
                                                        std::optional<std::string_view>, std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResult> list_procedures(std::string_view, std::optional<std::string_view>,
                                                           std::optional<std::string_view>,
                                                           std::optional<std::string_view>, std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResult> list_functions(std::string_view, std::optional<std::string_view>,
                                                          std::optional<std::string_view>,
                                                          std::optional<std::string_view>, std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResult> list_procedure_columns(std::string_view, std::optional<std::string_view>,
                                                                  std::optional<std::string_view>,
                                                                  std::optional<std::string_view>,
                                                                  std::optional<std::string_view>,
                                                                  std::stop_token) override {
    return unused();
  }
  // Primary-key lookup takes plain string_views, not optionals, yet fails the same way.
  Result<client::transport::ExecuteResult> list_primary_keys(std::string_view, std::string_view, std::string_view,
                                                             std::string_view, std::stop_token) override {
    return unused();
  }
  Result<client::transport::ExecuteResult> list_foreign_keys(std::string_view, std::optional<std::string_view>,
                                                             std::optional<std::string_view>,
                                                             std::optional<std::string_view>, std::string_view,
                                                             std::string_view, std::string_view,
                                                             std::stop_token) override {
    return unused();
  }
  // Returns an empty list rather than failing, since this signature has no error channel.
  std::vector<std::string> list_table_types() const override { return {}; }

 private:
  // Builds a fresh error on each call; the single std::unexpected type converts into every Result
  // and Status returned above, so one helper serves them all.
  static std::unexpected<kernel_error::Error> unused() {
    return Err(kernel_error::Error::internal().message("transport call not used by this test"));
  }
};

}  // namespace test_support
