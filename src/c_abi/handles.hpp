#pragma once
// The registry of live handles of the C interface. A handle handed to the
// caller is an opaque value drawn from a counter, never handed out twice in a
// process, mapped to its object and kind until it is freed or closed. Every
// export resolves its handles at entry: a handle of another kind, or one
// already freed or closed, is refused with InvalidArgument naming the export;
// a stale handle can never reach a newer object made at the address of the
// old one. In a forked child, a handle of the parent is refused with the
// error of an inherited object.
//
//   *out = c_abi::handles::adopt(new KernelStatement{...});
//   KERNEL_ASSIGN_OR_RETURN(KernelStatement* s, c_abi::handles::resolve(stmt, "kernel_statement_execute"));
//   KERNEL_ASSIGN_OR_RETURN(auto owned, c_abi::handles::release(stmt, "kernel_statement_close"));
#include <memory>
#include <string_view>

#include "selvandrix_sql_kernel.h"
#include "util/result.hpp"

namespace c_abi::handles {

template <typename T>
constexpr std::string_view kind_name = "handle";
template <> inline constexpr std::string_view kind_name<KernelSessionConfig> = "session config";
template <> inline constexpr std::string_view kind_name<KernelSession> = "session";
template <> inline constexpr std::string_view kind_name<KernelStatement> = "statement";
template <> inline constexpr std::string_view kind_name<KernelStatementCanceller> = "statement canceller";
template <> inline constexpr std::string_view kind_name<KernelExecutedStatement> = "executed statement";
template <> inline constexpr std::string_view kind_name<KernelResultStream> = "result stream";
template <> inline constexpr std::string_view kind_name<KernelResultStreamCanceller> = "result stream canceller";

namespace detail {
// A kind is told by the address of its name.
const void* add(void* object, const std::string_view* kind);
Result<void*> find(const void* handle, const std::string_view* kind, std::string_view function, bool release);
bool forget_inherited(const void* handle, const std::string_view* kind);
}  // namespace detail

// Takes a new object, records it under a new handle value and hands that
// value out; the object is freed if it cannot be recorded. A null object gives
// a null handle.
template <typename T>
T* adopt(T* object) {
  std::unique_ptr<T> owned(object);
  if (owned == nullptr) return nullptr;
  auto* handle = static_cast<T*>(const_cast<void*>(detail::add(owned.get(), &kind_name<T>)));
  owned.release();  // the registry's until release
  return handle;
}

// The object of a live handle of its kind; else InvalidArgument
// "{function}: ...". A null handle is refused too.
template <typename T>
Result<T*> resolve(const T* handle, std::string_view function) {
  KERNEL_ASSIGN_OR_RETURN(void* object, detail::find(handle, &kind_name<T>, function, false));
  return static_cast<T*>(object);
}

// As resolve, and forgets the handle: its object goes to the caller.
template <typename T>
Result<std::unique_ptr<T>> release(const T* handle, std::string_view function) {
  KERNEL_ASSIGN_OR_RETURN(void* object, detail::find(handle, &kind_name<T>, function, true));
  return std::unique_ptr<T>(static_cast<T*>(object));
}

// In a forked child, forgets a live handle that the parent handed out and
// gives true: its object, and what it holds on the service, are the parent's,
// so its close or free in the child leaves it as it is and sends nothing.
template <typename T>
bool forget_inherited(const T* handle) {
  return detail::forget_inherited(handle, &kind_name<T>);
}

}  // namespace c_abi::handles
