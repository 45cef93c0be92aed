#pragma once
// The time limit of one synchronous execution, passed unchanged from the
// statement layer to the transport.
#include <chrono>
#include <variant>

namespace statement::timeout {

// The transport's own polling limit (its poll_timeout) applies.
struct PollLimit {};

// The client query timeout: the execution gives up at this instant.
struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// No limit: poll until the statement is terminal.
struct Unbounded {};

using TimeoutMode = std::variant<PollLimit, Deadline, Unbounded>;

}  // namespace statement::timeout
