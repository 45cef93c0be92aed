#include "c_abi/handles.hpp"

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "kernel_error/error.hpp"
#include "runtime/fork.hpp"

namespace c_abi::handles::detail {

namespace {

struct Entry {
  void* object;
  const std::string_view* kind;
  std::uint64_t generation;  // of the process that handed it out
};

struct Registry {
  std::mutex mutex;
  // The last value handed out. The values count up from 2^63, where no
  // object lives, and do not run out: a value is never handed out again, so a
  // stale handle (or a stray address) finds nothing.
  std::uintptr_t last = std::uintptr_t{1} << 63;
  std::unordered_map<std::uintptr_t, Entry> live;
};

// Never destroyed: exports may run while the process exits.
Registry& registry() {
  static auto* instance = [] {
    // Made before the handlers are registered: a refused allocation leaves
    // nothing registered, so that a later first use registers them once.
    auto* made = new Registry();
    // The lock is held across fork, so that a forked child finds the
    // registry whole and the lock free.
    pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                   [] { registry().mutex.unlock(); });
    return made;
  }();
  return *instance;
}

std::uintptr_t key(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

const void* add(void* object, const std::string_view* kind) {
  static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t), "handle values need 64 bits");
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uintptr_t handle = r.last + 1;
  r.live.emplace(handle, Entry{object, kind, util::runtime::fork::generation()});
  r.last = handle;  // only once recorded: a refused insert uses no value
  return reinterpret_cast<const void*>(handle);
}

Result<void*> find(const void* handle, const std::string_view* kind, std::string_view function, bool release) {
  auto refuse = [&](std::string_view why) {
    return Err(kernel_error::Error::invalid_argument().format("{}: the {} handle {}", function, *kind, why));
  };
  if (handle == nullptr) return refuse("must not be null");
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.live.find(key(handle));
  if (found == r.live.end()) return refuse("is not live: it was freed or closed, or never handed out");
  if (found->second.kind != kind) return refuse("is a handle of another kind");
  if (found->second.generation != util::runtime::fork::generation())
    return Err(util::runtime::fork::inherited_error(fmt::format("{}: the {} handle", function, *kind)));
  void* object = found->second.object;
  if (release) r.live.erase(found);
  return object;
}

bool forget_inherited(const void* handle, const std::string_view* kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.live.find(key(handle));
  if (found == r.live.end() || found->second.kind != kind ||
      found->second.generation == util::runtime::fork::generation())
    return false;
  r.live.erase(found);
  return true;
}

}  // namespace c_abi::handles::detail
