#pragma once
// The time limit of one synchronous execution, under the statement layer's
// names; the transport, which receives it unchanged, declares it.
#include "client/transport/timeout_mode.hpp"

namespace statement::timeout {

using client::transport::Deadline;
using client::transport::PollLimit;
using client::transport::TimeoutMode;
using client::transport::Unbounded;

}  // namespace statement::timeout
