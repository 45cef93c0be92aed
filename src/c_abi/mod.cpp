#include "c_abi/mod.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <source_location>
#include <string>

#include <fmt/format.h>

#include "client/http/transport_client.hpp"
#include "logging/log.hpp"
#include "runtime/fork.hpp"
#include "util/arrow_init.hpp"
#include "util/catch_all.hpp"

namespace c_abi {

// Set once, never emptied, never destroyed: nothing of the interface runs at exit.
std::atomic<std::shared_ptr<util::runtime::Runtime>*> RUNTIME{nullptr};

namespace {

// A forked child builds its own run time at its first call; the parent's,
// whose threads stayed in the parent, is left as it is.
[[maybe_unused]] const bool kRuntimeRebuiltInChild =
    (util::runtime::fork::on_child([] { RUNTIME.store(nullptr, std::memory_order_release); }), true);

using kernel_error::Error;

struct RuntimeBuild {
  std::mutex mutex;
};

// Done as the library loads, before any thread of the program can call it,
// so that an exit at any moment finds everything in place: the libraries the
// kernel uses, which arrange their own teardown at exit when first used
// (OpenSSL's clean-up, Arrow's pools and registries), and then the kernel's
// exit handler. Exit handlers run in reverse order: this one runs before that
// teardown. At exit, closes and deletes under way get their grace, the
// kernel's work stops, and the log callback is called no more.
[[gnu::constructor]] void set_up_process() {
  client::http::global_init();
  util::make_arrow_statics();
  std::atexit([] { util::runtime::finish_at_exit(); });
}

// Where the frame's own Internal errors come from.
std::string boundary(std::source_location where = std::source_location::current()) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

std::string fault_text(const std::exception_ptr& payload) {
  constexpr const char* kNonString = "<non-string panic payload>";
  if (!payload) return kNonString;
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : kNonString;
  } KERNEL_CATCH_ALL {
    return kNonString;
  }
}

}  // namespace

std::size_t worker_stack_size(const char* env_value) {
  if (env_value == nullptr) return MIN_WORKER_STACK;
  std::string_view digits(env_value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return MIN_WORKER_STACK;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return MIN_WORKER_STACK;
    auto digit = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return MIN_WORKER_STACK;
    value = value * 10 + digit;
  }
  return value > MIN_WORKER_STACK ? value : MIN_WORKER_STACK;
}

Result<std::shared_ptr<util::runtime::Runtime>> runtime() {
  if (auto* stored = RUNTIME.load(std::memory_order_acquire)) return *stored;
  // One build: threads making their first calls at once wait for it.
  std::lock_guard lock(util::runtime::fork::per_process<RuntimeBuild>().mutex);
  if (auto* stored = RUNTIME.load(std::memory_order_acquire)) return *stored;

  util::runtime::RuntimeOptions options;
  options.thread_name = std::string(RUNTIME_THREAD_NAME);
  options.stack_size = worker_stack_size(std::getenv(MIN_STACK_ENV));
  auto built = util::runtime::Runtime::create(std::move(options));
  if (!built) {
    // The exit under way, or threads or memory refused: said as they are.
    auto code = built.error().code;
    if (code == kernel_error::ErrorCode::Cancelled || code == kernel_error::ErrorCode::ResourceExhausted)
      return Err(std::move(built).error());
    return Err(Error::internal()
                   .format("failed to build the C-ABI corvane runtime: {}", built.error().message_text)
                   .location(boundary()));
  }
  auto* stored = new std::shared_ptr<util::runtime::Runtime>(std::move(*built));  // leaked on purpose
  RUNTIME.store(stored, std::memory_order_release);
  return *stored;
}

Result<std::shared_ptr<util::runtime::Runtime>> blocking_runtime() {
  if (util::runtime::is_inside_runtime()) return Err(detail::refused_in_runtime());
  return runtime();
}

Error handle_panic(std::exception_ptr payload) {
  // Memory refused is no fault of the kernel's: the call ends ResourceExhausted.
  if (util::runtime::is_out_of_memory(payload)) return util::runtime::out_of_memory("serving the call");
  std::string text = fault_text(payload);
  payload = nullptr;
  logging::error("panic caught at the kernel C ABI boundary", {{"detail", text}});
  return Error::internal().format("panic in kernel C ABI: {}", text).with_retryable(false).location(boundary());
}

std::chrono::nanoseconds duration_from_millis(std::uint64_t ms) {
  return util::time::saturating_duration<std::chrono::milliseconds>(ms);
}

namespace detail {

KernelStatus contain_fault(std::exception_ptr payload) {
  try {
    return error::store_error(handle_panic(payload));
  } KERNEL_CATCH_ALL {
    // Out of memory while reporting: the status alone must do.
    return util::runtime::is_out_of_memory(payload) ? error::status_of(kernel_error::ErrorCode::ResourceExhausted)
                                                     : KERNEL_STATUS_INTERNAL;
  }
}

KernelStatus refused_set_up() {
  if (util::runtime::thread_can_throw()) {
    try {
      return error::store_error(util::runtime::out_of_memory("serving the call"));
    } KERNEL_CATCH_ALL {
    }
  }
  return error::status_of(kernel_error::ErrorCode::ResourceExhausted);
}

Error refused_in_runtime() {
  return Error::internal().message(
      "kernel C ABI called from within a Corvane runtime thread; entry points must be invoked from a native "
      "(non-async-runtime) thread");
}

Error task_dropped() {
  return Error::internal().message("kernel C ABI runtime task was dropped before completion").location(boundary());
}

Error cancelled(std::string_view message) {
  return Error::new_(kernel_error::ErrorCode::Cancelled).message(message).with_retryable(false);
}

}  // namespace detail
}  // namespace c_abi
