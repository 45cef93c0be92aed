/*
 * Builds the client-deadline error and recognises it again by its code, SQLSTATE and retry flag.
 */
#include "client/transport/timeout_mode.hpp"

namespace client::transport {

namespace {
// The ODBC SQLSTATE for an expired timeout.
constexpr std::string_view kClientTimeoutSqlState = "HYT00";
}  // namespace

kernel_error::Error client_query_timeout_error(std::optional<std::string_view> query_id) {
  auto error = kernel_error::Error::timeout()
                   .message("Client query timeout expired")
                   .with_sql_state(kClientTimeoutSqlState)
                   .with_retryable(false);
  if (query_id && !query_id->empty()) error = std::move(error).with_query_id(*query_id);
  return error;
}

bool is_client_query_timeout_error(const kernel_error::Error& error) {
  // All three must match, so a retryable Timeout, or one with another SQLSTATE, is rejected.
  return error.code == kernel_error::ErrorCode::Timeout && error.sql_state == kClientTimeoutSqlState &&
         !error.retryable;
}

}  // namespace client::transport
