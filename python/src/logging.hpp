#pragma once
// The bridge from the kernel's log events to Python's `logging`, and the
// module's own events.
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace python_binding::logging {

// Target of the module's own events.
inline constexpr std::string_view HOSTBIND_TARGET = "selvandrix::sql::kernel::hostbind";

// A DEBUG event of the module.
inline void hostbind_debug(std::string message, std::vector<::logging::Field> fields = {}) {
  ::logging::emit(::logging::Level::Debug, HOSTBIND_TARGET, std::move(message), std::move(fields));
}

// Installs the bridge once per process (the interpreter lock held); true only
// for the call that installed it.
bool init_logging();
// Clears the bridge's cached loggers and levels (the interpreter lock held).
void reset_logging();

// Waits, the interpreter lock released meanwhile, until Python has handled the
// records queued so far (not on the bridge's own thread, nor for a handler
// that is stuck), looking at Python's signals between slices as the kernel's
// calls do: what a signal handler raises is raised here (ErrorAlreadySet).
// The end of every method runs it; a call that must not raise once it has
// taken something (a read) can run it before.
void wait_for_queued_records();

}  // namespace python_binding::logging
