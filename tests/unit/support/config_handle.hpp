#pragma once
// A C session-config handle owned by a test, which may look at the settings
// behind it (a handle is an opaque value, not the address of its settings).
#include <utility>

#include "c_abi/handles.hpp"
#include "c_abi/session_config.hpp"
#include "selvandrix_sql_kernel.h"

namespace test_support {

class ConfigHandle {
 public:
  explicit ConfigHandle(KernelSessionConfig* handle = nullptr) : handle_(handle) {}
  ConfigHandle(ConfigHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ConfigHandle& operator=(ConfigHandle other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~ConfigHandle() { kernel_session_config_free(handle_); }

  KernelSessionConfig* get() const { return handle_; }
  KernelSessionConfig* release() { return std::exchange(handle_, nullptr); }
  // The settings of the live handle; throws when it is not live.
  KernelSessionConfig& operator*() const { return *c_abi::handles::resolve(handle_, "test").value(); }
  KernelSessionConfig* operator->() const { return &**this; }

 private:
  KernelSessionConfig* handle_;
};

}  // namespace test_support
