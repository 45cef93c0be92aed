#pragma once
// A forked child has only the thread that called fork: the threads of every
// run time stay behind in the parent, with whatever locks they held. The
// child starts a new generation of the process; what the kernel made before
// the fork belongs to the parent and is never used or released in the child.
#include <atomic>
#include <cstdint>

#include "kernel_error/error.hpp"

namespace util::runtime::fork {

// 0 in the process that loaded the kernel, one more in each forked child.
std::uint64_t generation();

// Registers `rebuild` to run in every forked child, before fork returns
// there, in the order of registration and after the generation has moved on.
// Only the forking thread exists then: it may replace process-wide state, but
// must not wait for a lock that a parent's thread may have held.
void on_child(void (*rebuild)());

// The process's one `T`, made at its first use and never destroyed (threads
// may use it while the process exits). A forked child makes its own at its
// first use there: the parent's, and any lock in it, belongs to threads the
// child does not have, and stays as it is. No fork handler makes it, as
// memory may be refused inside fork().
template <typename T>
T& per_process() {
  struct Made {
    const std::uint64_t generation;
    T object{};
  };
  static std::atomic<Made*> slot{nullptr};
  const std::uint64_t now = generation();
  Made* current = slot.load(std::memory_order_acquire);
  while (current == nullptr || current->generation != now) {
    auto* made = new Made{now};  // a refused allocation leaves the slot as it was
    if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel, std::memory_order_acquire))
      return made->object;
    delete made;  // another thread's came first: `current` is now that one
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
