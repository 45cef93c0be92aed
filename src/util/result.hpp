#pragma once
// Result<T>: a value or the kernel's error, with one-line propagation macros.
#include <expected>

#include "kernel_error/error.hpp"

template <typename T>
using Result = std::expected<T, kernel_error::Error>;
using Status = std::expected<void, kernel_error::Error>;

inline std::unexpected<kernel_error::Error> Err(kernel_error::Error e) {
  return std::unexpected<kernel_error::Error>(std::move(e));
}

#define KERNEL_CONCAT_INNER(a, b) a##b
#define KERNEL_CONCAT(a, b) KERNEL_CONCAT_INNER(a, b)

// Returns the error of a failed Status/Result from the enclosing function.
#define KERNEL_RETURN_NOT_OK(expr)                                  \
  do {                                                              \
    auto&& _kernel_st = (expr);                                     \
    if (!_kernel_st) return ::Err(std::move(_kernel_st).error());   \
  } while (false)

#define KERNEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)        \
  auto tmp = (expr);                                        \
  if (!tmp) return ::Err(std::move(tmp).error());           \
  lhs = std::move(*tmp)

// `KERNEL_ASSIGN_OR_RETURN(auto x, make_x());`
#define KERNEL_ASSIGN_OR_RETURN(lhs, expr) \
  KERNEL_ASSIGN_OR_RETURN_IMPL(KERNEL_CONCAT(_kernel_r, __LINE__), lhs, expr)
