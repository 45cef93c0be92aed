#pragma once
// A forked child has only the thread that called fork: the threads of every
// run time stay behind in the parent, with whatever locks they held. The
// child starts a new generation of the process; what the kernel made before
// the fork belongs to the parent and is never used or released in the child.
#include <atomic>
#include <cstdint>
#include <new>

#include "kernel_error/error.hpp"

namespace util::runtime::fork {

// 0 in the process that loaded the kernel, one more in each forked child.
std::uint64_t generation();

// Registers `rebuild` to run in every forked child, before fork returns
// there, in the order of registration and after the generation has moved on.
// Only the forking thread exists then: it may replace process-wide state, but
// must not wait for a lock that a parent's thread may have held, nor ask for
// memory. False when the system refused (no memory): nothing was registered.
bool on_child(void (*rebuild)());

// The process's one `T`, made at its first use and never destroyed (threads
// may use it while the process exits). A forked child gets a fresh one: the
// parent's, and any lock in it, belongs to threads the child does not have,
// and stays as it is. Nothing is made in a fork handler (memory may be refused
// inside fork()): the child takes over one made ahead in the parent, or,
// without one, makes its own at its first use.
template <typename T>
T& per_process() {
  struct Made {
    const std::uint64_t generation;
    T object{};
  };
  static std::atomic<Made*> slot{nullptr};
  static std::atomic<Made*> ahead{nullptr};  // for this process's children
  static std::atomic<int> handler{0};        // 0 none, 1 being registered, 2 registered
  const std::uint64_t now = generation();
  Made* current = slot.load(std::memory_order_acquire);
  if (current != nullptr && current->generation == now) return current->object;
  // The first use in this process: everything that may ask for memory is done
  // here, once, and never again on later uses (they may come from destructors
  // and from threads short of memory, where a throw, even one caught, costs).
  while (current == nullptr || current->generation != now) {
    auto* made = new Made{now};  // a refused allocation leaves the slot as it was
    if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      current = made;
      break;
    }
    delete made;  // another thread's came first: `current` is now that one
  }
  if (ahead.load(std::memory_order_acquire) == nullptr) {
    try {
      auto* next = new Made{now + 1};
      Made* none = nullptr;
      if (!ahead.compare_exchange_strong(none, next, std::memory_order_acq_rel)) delete next;
    } catch (const std::bad_alloc&) {
      // a child forked later makes its own
    }
  }
  int unregistered = 0;
  if (handler.load(std::memory_order_acquire) == 0 && handler.compare_exchange_strong(unregistered, 1)) {
    bool registered = on_child([] {
      if (Made* next = ahead.exchange(nullptr, std::memory_order_acq_rel)) slot.store(next, std::memory_order_release);
    });
    handler.store(registered ? 2 : 0, std::memory_order_release);
  }
  return current->object;
}

// The error of a use in a forked child of something made in the parent
// (kind InvalidArgument, the kind of an invalid state).
kernel_error::Error inherited_error(std::string_view what);

// Work inside a library whose process-wide locks a forked child could never
// take again, were a thread of the parent holding one at the fork (OpenSSL's,
// under libcurl). A fork waits until no thread is inside such a section, and
// no section starts while a fork is under way. A section must be short: no
// wait for the network, another thread or a lock that a fork holds (no
// logging); a callback that may do such things pauses it. Sections nest.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Lifts the thread's sections for its lifetime (none: it does nothing).
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    int depth_;
  };
};

// Runs `fn` inside a critical section; gives what it gives.
template <typename Fn>
decltype(auto) guarded(Fn&& fn) {
  CriticalSection section;
  return fn();
}

}  // namespace util::runtime::fork
