#include "runtime/fault.hpp"

#include <array>
#include <atomic>
#include <new>

#include "util/catch_all.hpp"

namespace util::runtime {

bool is_out_of_memory(const std::exception_ptr& fault) noexcept {
  if (!fault) return false;
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    return true;
  } KERNEL_CATCH_ALL {
  }
  return false;
}

kernel_error::Error out_of_memory(std::string_view doing) {
  return kernel_error::Error::new_(kernel_error::ErrorCode::ResourceExhausted).format("out of memory while {}", doing);
}

kernel_error::Error fault_error(const std::exception_ptr& fault, std::string_view doing) {
  if (is_out_of_memory(fault)) return out_of_memory(doing);
  std::string what = "unknown fault";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } KERNEL_CATCH_ALL {
  }
  return kernel_error::Error::internal().format("{} failed: {}", doing, what);
}

namespace fault_points {
namespace {
constexpr std::size_t kPoints = 7;
std::array<std::atomic<int>, kPoints> g_armed{};
std::atomic<bool> g_any{false};  // one load on the paths of untested work
}  // namespace

void arm(Point point, int count) {
  g_armed[static_cast<std::size_t>(point)] = count;
  g_any = true;
}

void disarm_all() {
  for (auto& armed : g_armed) armed = 0;
  g_any = false;
}

bool take(Point point) noexcept {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  auto& armed = g_armed[static_cast<std::size_t>(point)];
  int left = armed.load();
  while (left > 0)
    if (armed.compare_exchange_weak(left, left - 1)) return true;
  return false;
}
}  // namespace fault_points

}  // namespace util::runtime
