/*
 * Keeps each thread's last error as owned C strings and copies it into the caller's
 * KernelErrorInfo record. store_error redacts a kernel error, flattens it into a LastError and
 * puts that in the thread's slot. kernel_get_last_error then lends pointers into that slot, which
 * stay valid until the same thread stores or clears another error. Both the status a failed call
 * returns and the code the record reports are the error kind's position plus one, so the two
 * always agree.
 */
#include "c_abi/error.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>

#include "logging/setup.hpp"
#include "util/redact.hpp"
#include "util/thread_slot.hpp"

// The record C callers allocate: its layout is part of the interface.
static_assert(std::is_standard_layout_v<KernelErrorInfo>);
static_assert(sizeof(bool) == 1);
#if UINTPTR_MAX == UINT64_MAX
// On 64-bit targets the offsets are pinned to the C header's layout: the one-byte bool puts
// retryable at 30, just after the 16-bit http_status at 28, and query_id is aligned to 32.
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

namespace {
struct LastErrorTag;
}  // namespace

// In a thread slot, not a thread_local with a destructor: glibc ends the
// process when it cannot note such a destructor at a thread's first call.
LastError* last_error() noexcept { return util::ThreadSlot<LastError, LastErrorTag>::made(); }

std::unique_ptr<char[]> to_cstring_lossy(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  // Replacing each NUL keeps C from cutting the text short: "a\0b" becomes "a?b", with the NUL
  // terminator added after it.
  std::ranges::replace_copy(text, copy.get(), '\0', '?');
  copy[text.size()] = '\0';
  return copy;
}

void clear_error() noexcept {
  if (LastError* last = last_error()) *last = LastError{};
}

KernelStatus store_error(kernel_error::Error error) {
  // The error is redacted before any of its text is copied, so every string C reads comes from the
  // redacted form.
  error = util::redact::redact_userinfo(std::move(error));
  std::string message = std::move(error.message_text);
  // A message "timeout" with error_code "E1" gives "timeout; error_code=E1"; an empty message
  // gives just "error_code=E1".
  if (error.error_code) {
    if (!message.empty()) message += "; ";
    message += "error_code=";
    message += *error.error_code;
  }
  // The record is built in full before the slot is touched, so if a copy throws, the thread's
  // previous error is left as it was.
  LastError last;
  last.message = to_cstring_lossy(message);
  if (error.sql_state) last.sql_state = to_cstring_lossy(*error.sql_state);
  if (error.query_id) last.query_id = to_cstring_lossy(*error.query_id);
  last.vendor_code = error.vendor_code.value_or(0);
  last.http_status = error.http_status.value_or(0);
  last.kind = static_cast<std::uint8_t>(error.code);
  last.retryable = error.retryable;
  // Without a slot the error is dropped, but the status is still returned to the caller.
  if (LastError* slot = last_error()) *slot = std::move(last);
  return status_of(error.code);
}

}  // namespace c_abi::error

extern "C" bool kernel_get_last_error(KernelErrorInfo* out) {
  const c_abi::error::LastError* last = c_abi::error::last_error();
  // Gives false for a null record, a thread without a slot, or a slot that holds no error; no
  // field of `out` is written then.
  if (out == nullptr || last == nullptr || last->kind == c_abi::error::NO_ERROR_KIND) return false;
  // The code is the kind plus one, as in status_of, so it matches the status the failed call
  // returned.
  out->code = static_cast<std::int32_t>(last->kind) + 1;
  out->message = last->message.get();
  out->sql_state = last->sql_state.get();
  out->vendor_code = last->vendor_code;
  out->http_status = last->http_status;
  out->retryable = last->retryable;
  out->query_id = last->query_id.get();
  return true;
}
