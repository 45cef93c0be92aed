#pragma once
// Readers of C string arguments shared by the exports.
#include <optional>
#include <string>
#include <string_view>

#include "c_abi/session_config.hpp"
#include "selvandrix_sql_kernel.h"
#include "session/session.hpp"
#include "util/result.hpp"

namespace c_abi::session {

// NULL gives nothing; otherwise a copy of the text up to its NUL, or
// InvalidArgument "{name} is not valid UTF-8". Never trims.
Result<std::optional<std::string>> optional_str(const char* text, std::string_view name);

// As optional_str, but NULL fails with InvalidArgument "{name} must not be null".
Result<std::string> required_str(const char* text, std::string_view name);

// What a level argument of the logging exports asks for.
struct LogLevelChoice {
  bool off = false;                      // install nothing
  std::optional<std::string> directive;  // nothing: the kernel's default filter
};

// NULL or invalid UTF-8: the default; "off" in any case: off; any other text
// (the empty one too): "selvandrix::sql::kernel=" and the text in lower case.
LogLevelChoice resolve_log_level(const char* level);

// Turns the configuration into a builder and opens the session; runs on the
// interface's run time, which the session then keeps as its own.
Result<::session::Session> build_session(KernelSessionConfig config);

}  // namespace c_abi::session

// Completes the public header's opaque handle.
struct KernelSession {
  ::session::Session session;
};
