#pragma once
// The kernel's version: the CMake project's VERSION, passed in as
// KERNEL_VERSION so that the module, the user agent and the session agree.
#include <string_view>

#ifndef KERNEL_VERSION
#error "KERNEL_VERSION comes from the CMake project"
#endif

namespace util::version {

inline constexpr std::string_view kVersion = KERNEL_VERSION;
inline constexpr std::string_view kUserAgent = "SelvandrixSQLKernel/" KERNEL_VERSION;

}  // namespace util::version
