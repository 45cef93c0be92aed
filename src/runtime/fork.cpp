#include "runtime/fork.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

#include "util/static_tls.hpp"

namespace util::runtime::fork {

namespace {

std::atomic<std::uint64_t> g_generation{0};

void next_generation() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered before any other child handler, so those see the new generation.
bool register_generation() {
  static const bool registered = pthread_atfork(nullptr, nullptr, next_generation) == 0;
  return registered;
}

// The threads inside critical sections, and a fork under way.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t inside = 0;  // threads
  bool forking = false;
};

KERNEL_STATIC_TLS thread_local int t_depth = 0;  // this thread's nested sections

// The gate lives in static storage and is never destroyed (threads may leave
// sections while the process exits): a section is entered from destructors,
// and from a fork's child handler, where no memory may be asked for.
alignas(Gate) unsigned char g_gate_storage[sizeof(Gate)];

Gate& gate();

void before_fork() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.forking = true;
  std::size_t own = t_depth > 0 ? 1 : 0;  // a fork from inside a section does not wait for itself
  g.changed.wait(lock, [&] { return g.inside == own; });
}

void after_fork_in_parent() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.forking = false;
  g.changed.notify_all();
}

void after_fork_in_child() {
  // A fresh gate in the same place: the old one's lock and waiters stayed in the parent.
  auto* fresh = new (g_gate_storage) Gate();
  fresh->inside = t_depth > 0 ? 1 : 0;
}

Gate& gate() {
  // A handler the system cannot register (no memory) leaves forks unguarded
  // rather than failing the section.
  static Gate* const made = [] {
    auto* g = new (g_gate_storage) Gate();
    register_generation();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return g;
  }();
  return *made;
}

void enter() {
  if (t_depth++ > 0) return;
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.changed.wait(lock, [&] { return !g.forking; });
  ++g.inside;
}

void leave() {
  if (--t_depth > 0) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.inside == 0) g.changed.notify_all();
}

}  // namespace

CriticalSection::CriticalSection() { enter(); }
CriticalSection::~CriticalSection() { leave(); }

CriticalSection::Pause::Pause() : depth_(t_depth) {
  if (depth_ == 0) return;
  t_depth = 1;
  leave();
}

CriticalSection::Pause::~Pause() {
  if (depth_ == 0) return;
  enter();
  t_depth = depth_;
}

std::uint64_t generation() {
  register_generation();
  return g_generation.load(std::memory_order_relaxed);
}

bool on_child(void (*rebuild)()) {
  register_generation();
  return pthread_atfork(nullptr, nullptr, rebuild) == 0;
}

kernel_error::Error inherited_error(std::string_view what) {
  return kernel_error::Error::invalid_state().format(
      "{} belongs to the parent process: a forked child cannot use it and must open its own session", what);
}

}  // namespace util::runtime::fork
