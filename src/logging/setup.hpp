#pragma once
// The process-wide installation of the kernel's log sink: a log file or
// standard error (init_logging), or a C callback (init_callback_logging, in
// the C interface, which installs its sink through this slot).
// The first installation wins for the life of the process; later requests
// only return its outcome.
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/sink.hpp"

namespace logging {

// Environment variable read for the filter when no level is given.
inline constexpr const char* LOG_FILTER_ENV = "SELVANDRIX_SQL_KERNEL_LOG";
inline constexpr std::string_view DEFAULT_FILTER = "selvandrix::sql::kernel=warn";
inline constexpr std::string_view LOG_FILE_NAME = "selvandrix-sql-kernel.log";

// Called with level, target, message and the caller's user data; the texts are
// valid only during the call.
using LogCallback = void (*)(const char* level, const char* target, const char* message, void* user_data);

struct LogConfig {
  std::optional<std::string> level;     // filter directives, e.g. "selvandrix::sql::kernel=debug"
  std::optional<std::string> log_file;  // a file, or a directory to hold LOG_FILE_NAME
};

enum class LoggingOutcomeKind { FileOrStderr, Callback, ForeignSubscriber };

struct LoggingOutcome {
  LoggingOutcomeKind kind = LoggingOutcomeKind::FileOrStderr;
  LogCallback callback = nullptr;  // set for Callback
  void* user_data = nullptr;       // set for Callback
  bool file_ok = true;             // false only when a requested log file failed to open

  bool operator==(const LoggingOutcome&) const = default;
};

// Filter for an installation: the given directives when at least one of them
// parses, else LOG_FILTER_ENV when it is set and parses as a whole, else DEFAULT_FILTER.
Filter build_filter(std::optional<std::string_view> level);

// Installs the file or standard-error sink unless the slot is already set;
// returns the recorded outcome either way. Throws std::bad_alloc when memory
// is refused for the installation, which a later call tries again.
LoggingOutcome init_logging(const LogConfig& config);

// The set-once record of the one installation. Concurrent first callers run
// exactly one installation; the others wait for it and share its outcome.
class OutcomeSlot {
 public:
  template <typename Install>
  LoggingOutcome get_or_install(Install&& install) {
    std::lock_guard lock(mutex_);
    if (!outcome_) outcome_ = install();
    return *outcome_;
  }

 private:
  std::mutex mutex_;
  std::optional<LoggingOutcome> outcome_;
};

extern OutcomeSlot LOGGING_INITIALIZED;

// A host that ends before the process's exit handlers run (the Python
// interpreter finalises first) registers here how to have the log sink closed
// at its own exit. The installation of a log callback asks for that, since the
// callback may be code of that host (a ctypes function). False when no host
// registered how.
void set_host_exit_hook(void (*arrange)());
bool arrange_host_exit_hook();

// Collects one event's fields into the callback's message text.
struct CallbackMessageVisitor {
  std::string message;
  std::string fields;

  // A field named "message" replaces the message; others append " name=text".
  void record(std::string_view name, std::string_view text);
  // message, fields, or both joined by one blank.
  std::string finish() const;

  // The text of an event with this message and these fields (text values quoted).
  static std::string text_of(std::string_view message, std::span<const Field> fields);
};

}  // namespace logging
