#pragma once
// The log sink that hands each kernel event to a C callback. Named in the
// logging namespace with the rest of the one-time set-up, but kept in the C
// interface: it speaks C texts.
#include <optional>
#include <string_view>

#include "logging/setup.hpp"
#include "logging/sink.hpp"
#include "util/static_tls.hpp"

namespace logging {

// Installs the callback sink unless the slot is already set; returns the
// recorded outcome either way. Throws std::bad_alloc as init_logging does.
LoggingOutcome init_callback_logging(std::optional<std::string_view> level, LogCallback callback,
                                     void* user_data);

// True on a thread while it is inside the log callback: events it raises then are dropped.
KERNEL_STATIC_TLS extern thread_local bool IN_CALLBACK;

// The sink that hands each event to a C callback.
class CallbackLogLayer final : public Sink {
 public:
  CallbackLogLayer(LogCallback callback, void* user_data) : callback(callback), user_data(user_data) {}
  void write(const Record& record) override;

  const LogCallback callback;
  void* const user_data;
};

}  // namespace logging
