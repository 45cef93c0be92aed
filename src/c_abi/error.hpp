#pragma once
// The calling thread's last error and the text helpers of the C interface.
#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel_error/error.hpp"
#include "selvandrix_sql_kernel.h"

namespace c_abi::error {

// An owned NUL-terminated copy of `text`; every NUL inside the text becomes '?'
// so that the whole text survives in C.
std::unique_ptr<char[]> to_cstring_lossy(std::string_view text);

// `kind` when the thread has no last error.
inline constexpr std::uint8_t NO_ERROR_KIND = 255;

// What a failed call leaves for kernel_get_last_error. Only this much of the
// kernel error survives: the strings must outlive the call for C to read them.
struct LastError {
  std::unique_ptr<char[]> message;
  std::unique_ptr<char[]> sql_state;
  std::unique_ptr<char[]> query_id;
  std::int32_t vendor_code = 0;
  std::uint16_t http_status = 0;
  std::uint8_t kind = NO_ERROR_KIND;  // position in kernel_error::ErrorCode
  bool retryable = false;
};

// The calling thread's last error; nullptr when the thread's slot for it
// cannot be made (its memory refused): the thread then keeps no last error.
LastError* last_error() noexcept;

// The status of an error of this kind: its position plus one.
inline KernelStatus status_of(kernel_error::ErrorCode code) {
  return static_cast<KernelStatus>(code) + 1;
}

// Empties the calling thread's last error.
void clear_error() noexcept;

// Replaces the calling thread's last error with `error` and returns its status.
KernelStatus store_error(kernel_error::Error error);

}  // namespace c_abi::error
