#pragma once
// Makes the system refuse memory to one thread: while a RefusedMemory is
// armed, every operator new on the thread that armed it throws
// std::bad_alloc. Other threads allocate as usual.
namespace test_support {

class RefusedMemory {
 public:
  RefusedMemory() = default;
  ~RefusedMemory() { disarm(); }
  RefusedMemory(const RefusedMemory&) = delete;
  RefusedMemory& operator=(const RefusedMemory&) = delete;

  // From now on this thread's allocations fail; the disarm (or the
  // destructor) must run on the same thread.
  static void arm();
  static void disarm();
  // Allocations refused on this thread since it was last armed.
  static int refusals();
};

}  // namespace test_support
