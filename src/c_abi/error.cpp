#include "c_abi/error.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>

#include "logging/setup.hpp"
#include "util/redact.hpp"

// The record C callers allocate: its layout is part of the interface.
static_assert(std::is_standard_layout_v<KernelErrorInfo>);
static_assert(sizeof(bool) == 1);
#if UINTPTR_MAX == UINT64_MAX
static_assert(offsetof(KernelErrorInfo, code) == 0);
static_assert(offsetof(KernelErrorInfo, message) == 8);
static_assert(offsetof(KernelErrorInfo, sql_state) == 16);
static_assert(offsetof(KernelErrorInfo, vendor_code) == 24);
static_assert(offsetof(KernelErrorInfo, http_status) == 28);
static_assert(offsetof(KernelErrorInfo, retryable) == 30);
static_assert(offsetof(KernelErrorInfo, query_id) == 32);
static_assert(sizeof(KernelErrorInfo) == 40);
#endif
static_assert(std::is_same_v<KernelLogCallback, logging::LogCallback>);

namespace c_abi::error {

thread_local LastError LAST_ERROR;

std::unique_ptr<char[]> to_cstring_lossy(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  std::ranges::replace_copy(text, copy.get(), '\0', '?');
  copy[text.size()] = '\0';
  return copy;
}

void clear_error() noexcept { LAST_ERROR = LastError{}; }

KernelStatus store_error(kernel_error::Error error) {
  error = util::redact::redact_userinfo(std::move(error));
  std::string message = std::move(error.message_text);
  if (error.error_code) {
    if (!message.empty()) message += "; ";
    message += "error_code=";
    message += *error.error_code;
  }
  LastError last;
  last.message = to_cstring_lossy(message);
  if (error.sql_state) last.sql_state = to_cstring_lossy(*error.sql_state);
  if (error.query_id) last.query_id = to_cstring_lossy(*error.query_id);
  last.vendor_code = error.vendor_code.value_or(0);
  last.http_status = error.http_status.value_or(0);
  last.kind = static_cast<std::uint8_t>(error.code);
  last.retryable = error.retryable;
  LAST_ERROR = std::move(last);
  return status_of(error.code);
}

}  // namespace c_abi::error

using c_abi::error::LAST_ERROR;

extern "C" bool kernel_get_last_error(KernelErrorInfo* out) {
  if (out == nullptr || LAST_ERROR.kind == c_abi::error::NO_ERROR_KIND) return false;
  out->code = static_cast<std::int32_t>(LAST_ERROR.kind) + 1;
  out->message = LAST_ERROR.message.get();
  out->sql_state = LAST_ERROR.sql_state.get();
  out->vendor_code = LAST_ERROR.vendor_code;
  out->http_status = LAST_ERROR.http_status;
  out->retryable = LAST_ERROR.retryable;
  out->query_id = LAST_ERROR.query_id.get();
  return true;
}
