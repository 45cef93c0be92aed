#pragma once
// A thread's own object, ended with the thread through a pthread key instead
// of the C++ thread-exit list. glibc takes memory to put a thread_local with a
// destructor on that list at its first use, and ends the process when the
// memory is refused; a key's slot (one of the first 32 keys) takes none, and
// where it would, a refusal is an error the caller can report.
//
//   struct Tag;
//   auto* span = util::ThreadSlot<std::shared_ptr<Data>, Tag>::made();  // nullptr: refused
//   std::shared_ptr<Data>& span = util::ThreadSlot<std::shared_ptr<Data>, Tag>::get();
#include <pthread.h>

#include <new>
#include <type_traits>

#include "util/static_tls.hpp"

namespace util {

template <typename T, typename Tag>
class ThreadSlot {
  static_assert(std::is_nothrow_default_constructible_v<T> && std::is_nothrow_destructible_v<T>);

 public:
  // The thread's object, made on its first use; nullptr when the thread's
  // slot cannot be set (no key, or its memory refused).
  static T* made() noexcept {
    Storage& storage = t_storage;
    if (storage.state == State::Unmade) {
      const Key& key = process_key();
      if (!key.made || pthread_setspecific(key.key, &storage) != 0) return nullptr;
      new (storage.bytes) T();
      storage.state = State::Made;
    }
    return storage.state == State::Made ? object(storage) : nullptr;
  }

  // The thread's object. Where its slot cannot be set, a thread_local of the
  // C++ kind stands in, for the rest of the thread's life.
  static T& get() noexcept {
    if (T* own = made()) return *own;
    t_storage.state = State::StandIn;
    KERNEL_STATIC_TLS thread_local T stand_in;
    return stand_in;
  }

 private:
  enum class State : unsigned char { Unmade, Made, StandIn };
  struct Storage {
    alignas(T) unsigned char bytes[sizeof(T)];
    State state;
  };
  static_assert(std::is_trivially_destructible_v<Storage>);
  struct Key {
    pthread_key_t key{};
    bool made = false;
  };

  static T* object(Storage& storage) noexcept { return std::launder(reinterpret_cast<T*>(storage.bytes)); }

  static void end(void* slot) noexcept {
    auto& storage = *static_cast<Storage*>(slot);
    object(storage)->~T();
    storage.state = State::Unmade;
  }

  static const Key& process_key() noexcept {
    static const Key key = [] {
      Key made;
      made.made = pthread_key_create(&made.key, &end) == 0;
      return made;
    }();
    return key;
  }

  KERNEL_STATIC_TLS static inline thread_local Storage t_storage{};
};

}  // namespace util
