/*
 * Turns exceptions caught in the kernel's own work into error values, with a refused allocation
 * reported as ResourceExhausted and anything else as Internal. In test builds it also keeps
 * per-point counters that make fault_points::take report a failure: the environment or arm sets
 * them, and each take spends one.
 */
#include "runtime/fault.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string_view>

#include "util/catch_all.hpp"

namespace util::runtime {

// Rethrows to test the type. A null pointer, or any exception other than std::bad_alloc, gives
// false.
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
    // With a null fault nothing is thrown, so the text stays "unknown fault".
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } KERNEL_CATCH_ALL {
  }
  return kernel_error::Error::internal().format("{} failed: {}", doing, what);
}

#ifdef KERNEL_FAULT_POINTS
namespace fault_points {
namespace {
constexpr std::array<std::string_view, 12> kNames = {
    "task_start",    "download_spawn", "reader_build",   "thread_start", "answer_body",   "inline_fetch",
    "thread_set_up", "batch_kept",     "decoder_memory", "curl_handle",  "curl_transfer", "curl_option"};
// Point i is named by kNames[i], so the names must follow the enum's order.
static_assert(kNames.size() == static_cast<std::size_t>(Point::CurlOption) + 1, "a name for every point");
std::array<std::atomic<int>, kNames.size()> g_armed{};
std::array<std::atomic<int>, kNames.size()> g_after{};
// When nothing is armed, take returns after this single relaxed load.
std::atomic<bool> g_any{false};  // one load on the paths of untested work

// "name=count,name=count"; entries that do not parse are left out.
void arm_from(std::string_view spec) {
  while (!spec.empty()) {
    std::string_view entry = spec.substr(0, spec.find(','));
    // The min clamps the last entry, which has no comma. For "a=1,b=2", "a=1" goes first and then
    // spec is "b=2".
    spec.remove_prefix(std::min(spec.size(), entry.size() + 1));
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view digits = entry.substr(eq + 1);
    int count = 0;
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Text after the digits, as in "1x", rejects the entry.
    if (failure != std::errc() || end != digits.data() + digits.size()) continue;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) arm(static_cast<Point>(i), count);
    }
  }
}

[[maybe_unused]] const bool kArmedFromEnvironment = [] {
  if (const char* spec = std::getenv(FAULT_POINTS_ENV)) arm_from(spec);
  return true;
}();
}  // namespace

// The skip count is stored before the count, so a take that sees the new count also sees its
// skips.
void arm(Point point, int count, int after) {
  g_after[static_cast<std::size_t>(point)] = after;
  g_armed[static_cast<std::size_t>(point)] = count;
  g_any = true;
}

void disarm_all() {
  for (auto& armed : g_armed) armed = 0;
  for (auto& after : g_after) after = 0;
  g_any = false;
}

// For arm(p, 2, 1), the takes give false, then true, true, false. The compare-exchange loops keep
// two threads from spending the same unit.
bool take(Point point) noexcept {
  if (!g_any.load(std::memory_order_relaxed)) return false;
  auto& armed = g_armed[static_cast<std::size_t>(point)];
  auto& after = g_after[static_cast<std::size_t>(point)];
  if (armed.load() <= 0) return false;
  for (int passing = after.load(); passing > 0;)
    if (after.compare_exchange_weak(passing, passing - 1)) return false;
  int left = armed.load();
  while (left > 0)
    if (armed.compare_exchange_weak(left, left - 1)) return true;
  return false;
}
}  // namespace fault_points
#endif

}  // namespace util::runtime
