/*
 * Installs the kernel's process-wide log sink once, through the LOGGING_INITIALIZED slot, and
 * builds a C callback's message text from an event's fields. init_logging asks the slot, whose
 * lock lets only the first caller run install_file_or_stderr. That function opens the log file or
 * falls back to standard error, builds the filter, and hands both to install_sink. A separate
 * atomic holds the host's exit hook, which arrange_host_exit_hook runs on request.
 */
#include "logging/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "logging/format.hpp"
#include "util/fd.hpp"

namespace logging {

constinit OutcomeSlot LOGGING_INITIALIZED;

namespace {
// Release on store and acquire on load let a hook set on one thread be seen, with the data it
// depends on, by a caller on another thread.
constinit std::atomic<void (*)()> g_host_exit_hook{nullptr};
}  // namespace

void set_host_exit_hook(void (*arrange)()) { g_host_exit_hook.store(arrange, std::memory_order_release); }

bool arrange_host_exit_hook() {
  auto arrange = g_host_exit_hook.load(std::memory_order_acquire);
  // With no hook registered, nothing runs and the caller learns that nothing was arranged.
  if (arrange == nullptr) return false;
  arrange();
  return true;
}

namespace {

// A path ending in '/' or naming a directory gets the kernel's file name inside it.
std::string log_file_path(const std::string& path) {
  // A trailing slash is trusted without a file-system check, so "logs/" becomes
  // "logs/selvandrix-sql-kernel.log" even if logs does not exist yet.
  if (path.ends_with('/')) return path + std::string(LOG_FILE_NAME);
  std::error_code ec;
  // An error from is_directory, such as a missing path, is read as "not a directory", so the path
  // is then opened as a file.
  if (std::filesystem::is_directory(path, ec)) return path + "/" + std::string(LOG_FILE_NAME);
  return path;
}

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty does not count as a request.
  return value != nullptr && value[0] != '\0';
}

LoggingOutcome install_file_or_stderr(const LogConfig& config) {
  Filter filter = build_filter(config.level);
  int fd = STDERR_FILENO;
  bool to_file = false;
  // Stays true when no file was asked for; only a failed open clears it.
  bool file_ok = true;
  if (config.log_file) {
    std::string path = log_file_path(*config.log_file);
    // 0600, not 0666: logs hold SQL text. An existing file keeps its mode.
    int opened = util::above_standard_streams(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (opened >= 0) {
      fd = opened;
      to_file = true;
    } else {
      // errno is read first, before the formatting and write below can change it.
      std::string reason = std::generic_category().message(errno);
      write_standard_error(
          fmt::format("selvandrix-sql-kernel: failed to open log file {}: {}; falling back to stderr\n", path, reason));
      file_ok = false;
    }
  }
  // Colour is used only for standard error, and only when NO_COLOR is unset or empty; a file never
  // gets colour codes.
  auto sink = std::make_shared<TextSink>(fd, to_file, !to_file && !no_color_requested());
  // A sink another component installed first (the Python bridge's, for one)
  // keeps the slot; this one is dropped and its file closed.
  if (!install_sink(std::move(filter), std::move(sink))) {
    // Another component's sink holds the slot, so this outcome reports file_ok as true whatever
    // this call's open did.
    return {LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};
  }
  return {LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, file_ok};
}

}  // namespace

// parse_lossy keeps whichever directives it can read, and an empty result counts as no level
// given. The environment value is used only when parse_strict accepts all of it.
Filter build_filter(std::optional<std::string_view> level) {
  if (level) {
    Filter given = Filter::parse_lossy(*level);
    if (!given.empty()) return given;
  }
  if (const char* env = std::getenv(LOG_FILTER_ENV)) {
    if (auto from_env = Filter::parse_strict(env)) return *std::move(from_env);
  }
  return Filter::parse_lossy(DEFAULT_FILTER);
}

LoggingOutcome init_logging(const LogConfig& config) {
  // config is captured by reference; the lambda runs at most once, inside get_or_install under the
  // slot's lock. Later calls return the stored outcome and ignore their own config.
  return LOGGING_INITIALIZED.get_or_install([&] { return install_file_or_stderr(config); });
}

void CallbackMessageVisitor::record(std::string_view name, std::string_view text) {
  if (name == "message") {
    message = text;
    return;
  }
  // Fields are separated by one blank: recording a=1 and then b=2 yields "a=1 b=2".
  if (!fields.empty()) fields.push_back(' ');
  fields += name;
  fields.push_back('=');
  fields += text;
}

std::string CallbackMessageVisitor::finish() const {
  if (fields.empty()) return message;
  if (message.empty()) return fields;
  return message + " " + fields;
}

std::string CallbackMessageVisitor::text_of(std::string_view message, std::span<const Field> fields) {
  CallbackMessageVisitor visitor;
  // The message is recorded first, so a later field named "message" overwrites it.
  visitor.record("message", message);
  // A "message" field is the message itself: never quoted.
  for (const Field& field : fields) {
    visitor.record(field.name, field.name == "message" ? field.text : field.debug_text());
  }
  return visitor.finish();
}

}  // namespace logging
