#include "c_abi/log_callback.hpp"

#include <memory>

#include "c_abi/error.hpp"
#include "c_abi/python_host.hpp"
#include "logging/format.hpp"
#include "util/catch_all.hpp"
#include "util/static_tls.hpp"

namespace logging {

KERNEL_STATIC_TLS thread_local bool IN_CALLBACK = false;

namespace {

LoggingOutcome install_callback(std::optional<std::string_view> level, LogCallback callback, void* user_data) {
  auto sink = std::make_shared<CallbackLogLayer>(callback, user_data);
  if (!install_sink(build_filter(level), std::move(sink))) {
    return {LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};
  }
  return {LoggingOutcomeKind::Callback, callback, user_data, true};
}

}  // namespace

LoggingOutcome init_callback_logging(std::optional<std::string_view> level, LogCallback callback,
                                     void* user_data) {
  auto outcome = LOGGING_INITIALIZED.get_or_install([&] { return install_callback(level, callback, user_data); });
  // Outside the slot's lock: the host's arrangement may wait for its own lock.
  // Without the module in this file, a Python host is found through its C API.
  if (outcome.kind == LoggingOutcomeKind::Callback && outcome.callback == callback && !arrange_host_exit_hook())
    c_abi::arrange_python_host_exit();
  return outcome;
}

void CallbackLogLayer::write(const Record& record) {
  if (IN_CALLBACK || callback == nullptr) return;
  IN_CALLBACK = true;
  struct Leave {
    ~Leave() { IN_CALLBACK = false; }
  } leave;

  // A record the system refuses memory for is dropped: a span closes in a
  // destructor, where nothing may throw.
  std::unique_ptr<char[]> level, target, message;
  try {
    level = c_abi::error::to_cstring_lossy(level_name(record.event.level));
    target = c_abi::error::to_cstring_lossy(record.event.target);
    // The event's own fields only, as the Python bridge gets them: the spans' are not the event's.
    message = c_abi::error::to_cstring_lossy(CallbackMessageVisitor::text_of(record.event.message, record.own_fields));
  } KERNEL_CATCH_ALL {
    return;
  }
  callback(level.get(), target.get(), message.get(), user_data);
}

}  // namespace logging
