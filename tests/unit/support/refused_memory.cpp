#include "support/refused_memory.hpp"

#include <cstdlib>
#include <new>

namespace test_support {
namespace {
thread_local bool t_refusing = false;
thread_local int t_refusals = 0;
thread_local int t_allowed = 0;  // allocations still granted before refusing
}  // namespace

void RefusedMemory::arm() { arm_after(0); }
void RefusedMemory::arm_after(int allowed) {
  t_refusals = 0;
  t_allowed = allowed;
  t_refusing = true;
}
void RefusedMemory::disarm() { t_refusing = false; }
int RefusedMemory::refusals() { return t_refusals; }

}  // namespace test_support

// The replaceable allocation functions of the whole test program. Every
// unaligned form is replaced, so that each pair meets in malloc and free
// (a sanitizer's own forms would otherwise pair with these).
void* operator new(std::size_t size) {
  if (test_support::t_refusing) {
    if (test_support::t_allowed == 0) {
      ++test_support::t_refusals;
      throw std::bad_alloc();
    }
    --test_support::t_allowed;
  }
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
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

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
