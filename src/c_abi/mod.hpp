#pragma once
// The frame every C export shares: the body wrapper, fault containment, the
// process-wide run time of the interface and the blocking bridge onto it.
//
// A non-blocking export:
//   extern "C" KernelStatus kernel_x(Handle* h, int* out) {
//     return c_abi::catch_ffi([&]() -> Status {
//       if (h == nullptr) return Err(Error::invalid_argument().message("kernel_x: h must not be null"));
//       *out = ...;
//       return {};
//     });
//   }
// A blocking export runs its kernel work through block_on_ffi inside the body:
//     KERNEL_ASSIGN_OR_RETURN(auto value, c_abi::block_on_ffi([inner = h->inner] { return inner.work(); }));
// and, when a canceller may end the wait early, names its token:
//     c_abi::block_on_ffi([inner = h->inner](std::stop_token stop) { return inner.work(stop); },
//                         c_abi::Cancellation{h->cancel.get_token(), "work cancelled"});
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "c_abi/error.hpp"
#include "c_abi/python_host.hpp"
#include "util/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "util/catch_all.hpp"

namespace c_abi {

inline constexpr std::string_view RUNTIME_THREAD_NAME = "kernel-c-abi";
inline constexpr std::size_t MIN_WORKER_STACK = 2 * 1024 * 1024;
// Environment variable that may raise the workers' stack size (bytes).
inline constexpr const char* MIN_STACK_ENV = "SELVANDRIX_SQL_KERNEL_MIN_STACK";

// Stack size of the run time's threads for a value of MIN_STACK_ENV: the value
// when it is a decimal number (optional leading '+') above MIN_WORKER_STACK,
// else MIN_WORKER_STACK.
std::size_t worker_stack_size(const char* env_value);

// The process-wide run time of the C interface, built at the first call and
// never shut down; or an error when it cannot be built (ResourceExhausted when
// threads or memory are refused, else Internal; the next call retries).
Result<std::shared_ptr<util::runtime::Runtime>> runtime();

// Logs a fault caught at the boundary (ERROR, field `detail`) and gives the
// Internal error to report for it; memory refused (std::bad_alloc) gives
// ResourceExhausted instead, logging nothing.
kernel_error::Error handle_panic(std::exception_ptr payload);

namespace detail {
// Stores the error of a fault and gives status 10; throws nothing but a
// thread's forced unwind.
KernelStatus contain_fault(std::exception_ptr payload);
// The status of a call whose thread was refused its thread-local storage at
// its set-up, with its error stored where an exception may still be thrown.
KernelStatus refused_set_up();
kernel_error::Error refused_in_runtime();
kernel_error::Error task_dropped();
// Cancelled, not retryable, with `message`.
kernel_error::Error cancelled(std::string_view message);
}  // namespace detail

// Runs an export's body: clears the thread's last error, runs `body` (which
// returns Status), and stores a failure as the last error. Any exception is
// contained and reported as Internal, memory refused as ResourceExhausted.
// Returns the status. A thread refused its thread-local storage at its first
// call runs nothing and gives ResourceExhausted (refused_set_up). Once the
// process has begun to exit, it runs nothing and gives Cancelled; a Python
// thread may be held on its way back then (see
// hold_python_caller_at_exit). Not noexcept: the forced unwind that ends a
// thread inside a call (its log callback, say) passes on.
template <typename Body>
KernelStatus catch_ffi(Body&& body) {
  error::clear_error();
  KernelStatus status;
  if (!util::runtime::caller_thread_set_up()) {
    status = detail::refused_set_up();
  } else {
    // The exit waits for the call to leave. Even its bookkeeping may find no
    // memory on a process's first call: nothing may throw into the C caller.
    std::optional<util::runtime::CallScope> inside;
    try {
      inside.emplace();
      if (util::runtime::exit_started()) {
        status = error::store_error(util::runtime::exiting_error());
      } else if (Status done = std::invoke(std::forward<Body>(body))) {
        status = KERNEL_STATUS_OK;
      } else {
        status = error::store_error(util::runtime::refused_by_exit(std::move(done).error()));
      }
    } KERNEL_CATCH_ALL {
      status = detail::contain_fault(std::current_exception());
    }
  }
  hold_python_caller_at_exit();
  return status;
}

// How a wait on the run time may end early: once `token` is requested, the
// operation is asked to stop and left to end on its own, and the call gives a
// Cancelled error (not retryable) with `message`.
struct Cancellation {
  std::stop_token token;
  std::string_view message;
};

// The run time a blocking call waits on; refused on any run-time thread,
// the error of runtime() when it cannot be built. The first checks of every
// blocking export, made before its arguments are looked at.
Result<std::shared_ptr<util::runtime::Runtime>> blocking_runtime();

// Runs `operation` (a blocking callable owning what it needs, returning a
// value, Result<T> or nothing; it may take the task's std::stop_token) on the
// interface's run time while the calling thread waits, and gives its outcome
// as Result<T>. Call it inside a catch_ffi body, which stores the error.
// Refused, unrun, on any run-time thread: such a thread could be the one the
// work needs. A fault in the operation becomes an Internal error (memory
// refused: ResourceExhausted, as is a thread that cannot be started for it).
template <typename Operation>
auto block_on_ffi(Operation operation, std::optional<Cancellation> cancellation = std::nullopt)
    -> util::runtime::detail::BlockOnResult<typename util::runtime::detail::TaskResultOf<Operation>::type> {
  using R = typename util::runtime::detail::TaskResultOf<Operation>::type;
  using Out = util::runtime::detail::BlockOnResult<R>;
  using Outcome = std::variant<Out, std::exception_ptr>;

  auto rt = blocking_runtime();
  if (!rt) return Err(std::move(rt).error());

  auto [sender, receiver] = util::runtime::channel<Outcome>(1);
  auto task = (*rt)->handle().spawn([op = std::optional<Operation>(std::move(operation)),
                                     sender = std::move(sender)](std::stop_token stop) mutable {
    auto call = [&]() -> decltype(auto) {
      if constexpr (std::is_invocable_v<Operation&, std::stop_token>)
        return std::invoke(*op, std::move(stop));
      else
        return std::invoke(*op);
    };
    std::optional<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        call();
        outcome.emplace(std::in_place_index<0>);
      } else {
        outcome.emplace(std::in_place_index<0>, call());
      }
    } KERNEL_CATCH_ALL {
      outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    op.reset();  // the operation's state goes before the caller resumes
    sender.send(std::move(*outcome));
  });

  std::optional<Outcome> received = receiver.recv(cancellation ? cancellation->token : std::stop_token{});
  if (!received) {
    if (cancellation && cancellation->token.stop_requested()) {
      task.request_stop();
      return Err(detail::cancelled(cancellation->message));
    }
    // No outcome came: the task never ran, or failed outside the operation
    // (out of memory for its outcome). It is done, or about to be.
    auto joined = task.get();
    if (!joined && joined.error().is_refused()) return Err(util::runtime::unrun_error(joined.error(), {}));
    if (!joined && joined.error().is_fault()) return Err(handle_panic(joined.error().fault));
    if (util::runtime::exit_started()) return Err(util::runtime::exiting_error());  // stopped by the exit
    return Err(detail::task_dropped());
  }
  if (received->index() == 1) return Err(handle_panic(std::get<1>(std::move(*received))));
  return std::get<0>(std::move(*received));
}

// Milliseconds from C as a duration, saturating instead of overflowing.
std::chrono::nanoseconds duration_from_millis(std::uint64_t ms);

}  // namespace c_abi
