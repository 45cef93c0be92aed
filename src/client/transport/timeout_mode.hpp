#pragma once
// The time limit of one synchronous execution, passed unchanged from the
// statement layer to the transport, and the error a client deadline's expiry
// reports (recognised by both). The statement layer names them
// statement::timeout::*.
#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "kernel_error/error.hpp"

namespace client::transport {

// The transport's own polling limit (its poll_timeout) applies.
struct PollLimit {};

// The client query timeout: the execution gives up at this instant.
struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// No limit: poll until the statement is terminal.
struct Unbounded {};

using TimeoutMode = std::variant<PollLimit, Deadline, Unbounded>;

// Timeout, not retryable, "Client query timeout expired", SQLSTATE "HYT00";
// the query id only when one is given and it is not empty.
kernel_error::Error client_query_timeout_error(std::optional<std::string_view> query_id);

// True for the error above (kind Timeout, SQLSTATE "HYT00", not retryable):
// the poll-limit timeout is retryable and has no SQLSTATE, so it never matches.
bool is_client_query_timeout_error(const kernel_error::Error& error);

}  // namespace client::transport
