#pragma once
// Makes the system refuse memory to one thread: while a RefusedMemory is
// armed, every operator new on the thread that armed it throws
// std::bad_alloc (or, armed with refuse_one_after, only one of them). Other
// threads allocate as usual.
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
  // Lets the next `allowed` allocations on this thread succeed, refuses the
  // one after them, and grants every later one.
  static void refuse_one_after(int allowed);
  static void disarm();
  // Allocations refused on this thread since it was last armed.
  static int refusals();
  // Blocks this thread has taken from operator new and not given back to
  // operator delete (a block freed on another thread counts on neither).
  static long long held();
};

}  // namespace test_support
