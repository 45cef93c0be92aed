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
  const std::string_view* kind;
  std::uint64_t generation;  // of the process that handed it out
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, Entry> live;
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

}  // namespace

void add(const void* handle, const std::string_view* kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert_or_assign(handle, Entry{kind, util::runtime::fork::generation()});
}

Status check(const void* handle, const std::string_view* kind, std::string_view function, bool release) {
  auto refuse = [&](std::string_view why) {
    return Err(kernel_error::Error::invalid_argument().format("{}: the {} handle {}", function, *kind, why));
  };
  if (handle == nullptr) return refuse("must not be null");
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.live.find(handle);
  if (found == r.live.end()) return refuse("is not live: it was freed or closed, or never handed out");
  if (found->second.kind != kind) return refuse("is a handle of another kind");
  if (found->second.generation != util::runtime::fork::generation())
    return Err(util::runtime::fork::inherited_error(fmt::format("{}: the {} handle", function, *kind)));
  if (release) r.live.erase(found);
  return {};
}

bool forget_inherited(const void* handle, const std::string_view* kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.live.find(handle);
  if (found == r.live.end() || found->second.kind != kind ||
      found->second.generation == util::runtime::fork::generation())
    return false;
  r.live.erase(found);
  return true;
}

}  // namespace c_abi::handles::detail
