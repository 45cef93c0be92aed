// The logging exports: where the kernel's log events go, chosen once per process.
#include "c_abi/log_callback.hpp"
#include "c_abi/mod.hpp"
#include "c_abi/session.hpp"
#include "logging/setup.hpp"

using kernel_error::Error;
using logging::LoggingOutcomeKind;

// Installs the file or stderr sink once per process. Whichever initializer runs first wins, and
// every later call reports what is already installed as an internal error.
extern "C" KernelStatus kernel_init_logging(const char* level, const char* log_file) {
  return c_abi::catch_ffi([&]() -> Status {
    auto choice = c_abi::session::resolve_log_level(level);
    if (choice.off) return {};  // nothing installed, so a later call still can
    // Converted only after the off check, so an off level ignores log_file altogether.
    KERNEL_ASSIGN_OR_RETURN(auto path, c_abi::session::optional_str(log_file, "log file path"));

    auto outcome = logging::init_logging({.level = std::move(choice.directive), .log_file = std::move(path)});
    switch (outcome.kind) {
      case LoggingOutcomeKind::FileOrStderr:
        // When file_ok is false, logs go to stderr; the call still fails so that the caller learns
        // of the fallback.
        if (outcome.file_ok) return {};
        return Err(Error::internal().message(
            "kernel_init_logging: the requested log file could not be opened; kernel logs fell back to stderr"));
      case LoggingOutcomeKind::Callback:
        return Err(Error::internal().message(
            "kernel_init_logging: a callback log sink was already installed by an earlier "
            "kernel_init_logging_callback; this file/stderr request had no effect (first initializer wins)"));
      // A foreign subscriber leaves the switch and gets the error below.
      case LoggingOutcomeKind::ForeignSubscriber:
        break;
    }
    return Err(Error::internal().message(
        "kernel_init_logging: another component had already installed a process-wide event subscriber; "
        "no kernel subscriber was installed and kernel logs will not flow"));
  });
}

extern "C" KernelStatus kernel_init_logging_callback(const char* level, KernelLogCallback callback,
                                                     void* user_data) {
  return c_abi::catch_ffi([&]() -> Status {
    // Checked before the level, so a null callback is refused even when the level is off.
    if (callback == nullptr)
      return Err(Error::invalid_argument().message("kernel log callback must not be NULL"));
    auto choice = c_abi::session::resolve_log_level(level);
    if (choice.off) return {};

    std::optional<std::string_view> directive;
    // A view of the directive, not a copy: `choice` lives until the call below returns.
    if (choice.directive) directive = *choice.directive;
    auto outcome = logging::init_callback_logging(directive, callback, user_data);
    switch (outcome.kind) {
      case LoggingOutcomeKind::Callback:
        // Success only when the installed sink has this very callback and user_data. Repeating a
        // call with the same pair counts as installed, while the same callback with other
        // user_data is refused.
        if (outcome.callback == callback && outcome.user_data == user_data) return {};
        return Err(Error::internal().message(
            "kernel_init_logging_callback: a different callback sink was already installed by an earlier "
            "kernel_init_logging_callback; this callback was NOT installed and will receive no records "
            "(first initializer wins)"));
      case LoggingOutcomeKind::FileOrStderr:
        return Err(Error::internal().message(
            "kernel_init_logging_callback: a file/stderr log sink was already installed by an earlier "
            "kernel_init_logging; the callback was NOT installed and will receive no records (first "
            "initializer wins)"));
      case LoggingOutcomeKind::ForeignSubscriber:
        break;
    }
    return Err(Error::internal().message(
        "kernel_init_logging_callback: another component had already installed a process-wide event "
        "subscriber; the callback was NOT installed and will receive no records"));
  });
}
