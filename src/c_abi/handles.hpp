#pragma once
// The registry of live handles of the C interface. Every handle handed to the
// caller is recorded with its kind until it is freed or closed, and every
// export checks its handles at entry: a handle of another kind, or one already
// freed or closed, is refused with InvalidArgument naming the export instead
// of being used after it was freed. In a forked child, a handle of the parent
// is refused with the error of an inherited object.
//
//   *out = c_abi::handles::adopt(new KernelStatement{...});
//   KERNEL_RETURN_NOT_OK(c_abi::handles::check(stmt, "kernel_statement_execute"));
//   KERNEL_RETURN_NOT_OK(c_abi::handles::release(stmt, "kernel_statement_close"));  // then delete it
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
void add(const void* handle, const std::string_view* kind);
Status check(const void* handle, const std::string_view* kind, std::string_view function, bool release);
bool forget_inherited(const void* handle, const std::string_view* kind);
}  // namespace detail

// Records a new handle (a null one is ignored) and hands it back.
template <typename T>
T* adopt(T* handle) {
  if (handle != nullptr) detail::add(handle, &kind_name<T>);
  return handle;
}

// Ok when `handle` is a live handle of its kind; else InvalidArgument
// "{function}: ...". A null handle is refused too.
template <typename T>
Status check(const T* handle, std::string_view function) {
  return detail::check(handle, &kind_name<T>, function, false);
}

// As check, and forgets the handle: the caller frees it next.
template <typename T>
Status release(const T* handle, std::string_view function) {
  return detail::check(handle, &kind_name<T>, function, true);
}

// In a forked child, forgets a live handle that the parent handed out and
// gives true: its object, and what it holds on the service, are the parent's,
// so its close or free in the child leaves it as it is and sends nothing.
template <typename T>
bool forget_inherited(const T* handle) {
  return detail::forget_inherited(handle, &kind_name<T>);
}

}  // namespace c_abi::handles
