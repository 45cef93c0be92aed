#include "support/refused_memory.hpp"

#include <cstdlib>
#include <new>

namespace test_support {
namespace {
thread_local bool t_refusing = false;
thread_local int t_refusals = 0;
thread_local int t_allowed = 0;  // allocations still granted before refusing
thread_local bool t_once = false;  // refusing one allocation only
thread_local long long t_held = 0;
}  // namespace

void RefusedMemory::arm() { arm_after(0); }
void RefusedMemory::arm_after(int allowed) {
  t_refusals = 0;
  t_allowed = allowed;
  t_once = false;
  t_refusing = true;
}
void RefusedMemory::refuse_one_after(int allowed) {
  arm_after(allowed);
  t_once = true;
}
void RefusedMemory::disarm() { t_refusing = false; }
int RefusedMemory::refusals() { return t_refusals; }
long long RefusedMemory::held() { return t_held; }

}  // namespace test_support

// The replaceable allocation functions of the whole test program. Every
// unaligned form is replaced, so that each pair meets in malloc and free
// (a sanitizer's own forms would otherwise pair with these).
void* operator new(std::size_t size) {
  if (test_support::t_refusing) {
    if (test_support::t_allowed == 0) {
      ++test_support::t_refusals;
      test_support::t_refusing = !test_support::t_once;
      throw std::bad_alloc();
    }
    --test_support::t_allowed;
  }
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) {
      ++test_support::t_held;
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }

void operator delete(void* p) noexcept {
  if (p) --test_support::t_held;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
