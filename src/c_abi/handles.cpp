#include "c_abi/handles.hpp"

#include <mutex>
#include <unordered_map>

#include "kernel_error/error.hpp"

namespace c_abi::handles::detail {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, const std::string_view*> live;
};

// Never destroyed: exports may run while the process exits.
Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

void add(const void* handle, const std::string_view* kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert_or_assign(handle, kind);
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
  if (found->second != kind) return refuse("is a handle of another kind");
  if (release) r.live.erase(found);
  return {};
}

}  // namespace c_abi::handles::detail
