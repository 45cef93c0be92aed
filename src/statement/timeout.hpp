#pragma once
// The client query timeout's error: how a deadline expiry is reported and
// recognised between the transport and the statement layer.
#include <optional>
#include <string_view>

#include "kernel_error/error.hpp"

namespace statement::timeout {

// Timeout, not retryable, "Client query timeout expired", SQLSTATE "HYT00";
// the query id only when one is given and it is not empty.
kernel_error::Error client_query_timeout_error(std::optional<std::string_view> query_id);

// True for the error above (kind Timeout, SQLSTATE "HYT00", not retryable):
// the poll-limit timeout is retryable and has no SQLSTATE, so it never matches.
bool is_client_query_timeout_error(const kernel_error::Error& error);

}  // namespace statement::timeout
