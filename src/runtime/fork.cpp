#include "runtime/fork.hpp"

#include <pthread.h>

#include <atomic>

namespace util::runtime::fork {

namespace {

std::atomic<std::uint64_t> g_generation{0};

void next_generation() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered before any other child handler, so those see the new generation.
bool register_generation() {
  static const bool registered = pthread_atfork(nullptr, nullptr, next_generation) == 0;
  return registered;
}

}  // namespace

std::uint64_t generation() {
  register_generation();
  return g_generation.load(std::memory_order_relaxed);
}

void on_child(void (*rebuild)()) {
  register_generation();
  pthread_atfork(nullptr, nullptr, rebuild);
}

kernel_error::Error inherited_error(std::string_view what) {
  return kernel_error::Error::invalid_state().format(
      "{} belongs to the parent process: a forked child cannot use it and must open its own session", what);
}

}  // namespace util::runtime::fork
