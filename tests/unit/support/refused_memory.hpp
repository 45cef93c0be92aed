#pragma once
// Makes the system refuse memory to one thread: while a RefusedMemory is
// armed, every operator new on the thread that armed it throws
// std::bad_alloc. Other threads allocate as usual.
namespace test_support {

// Arms for its scope (or, with `now` false, lets code inside the scope arm
// at the moment it chooses); disarms when it ends.
class RefusedMemory {
 public:
  explicit RefusedMemory(bool now = true) {
    if (now) arm();
  }
  ~RefusedMemory() { disarm(); }
  RefusedMemory(const RefusedMemory&) = delete;
  RefusedMemory& operator=(const RefusedMemory&) = delete;

  // From now on this thread's allocations fail; the disarm (or the
  // destructor) must run on the same thread.
  static void arm();
  // Lets the next `allowed` allocations on this thread succeed, then refuses
  // every one after them, as arm does.
  static void arm_after(int allowed);
  static void disarm();
  // Allocations refused on this thread since it was last armed.
  static int refusals();
};

}  // namespace test_support
