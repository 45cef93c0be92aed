#pragma once
// What the run time's own code shares with the end of the process (exit.cpp);
// the exit's public side is in runtime.hpp and blocking.hpp.
#include <memory>
#include <optional>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace util::runtime::detail {

class Core;

// Refused once the exit has started: a run time made then would outlive the stop.
Status register_core(const std::shared_ptr<Core>& core);
// The exit's deadline, once it has started.
std::optional<Clock::time_point> exit_deadline();
// Shuts `core` down (defined with the run time; see Runtime::shutdown_timeout).
bool shutdown_core(Core& core, std::optional<Clock::time_point> deadline);

// A kernel thread's last step: once the exit has passed it parks for good,
// else it is noted as ending, so that a join can wait for the end of its
// thread-exit clean-up (the libraries' thread-local destructors).
void end_thread() noexcept;
// Joins the kernel threads noted as ending, until `deadline`; false when one
// had not ended by then.
bool join_ended_threads(std::optional<Clock::time_point> deadline);

}  // namespace util::runtime::detail
