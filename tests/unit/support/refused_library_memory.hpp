#pragma once
#include <gtest/gtest.h>

// Makes libcurl and OpenSSL refuse one allocation to one thread. The test
// program gives both libraries its own allocation functions before either
// allocates; while a RefusedLibraryMemory is armed, the allocation numbered
// `nth` (from 0) that either library asks for on the arming thread fails, as
// the system's would (errno ENOMEM), and every other one succeeds.
namespace test_support {

class RefusedLibraryMemory {
 public:
  // A negative `nth` refuses none (and counts).
  explicit RefusedLibraryMemory(int nth);
  ~RefusedLibraryMemory();
  RefusedLibraryMemory(const RefusedLibraryMemory&) = delete;
  RefusedLibraryMemory& operator=(const RefusedLibraryMemory&) = delete;

  // Whether the allocation numbered `nth` came (and was refused).
  bool refused() const;
  // The allocations asked for since arming, the refused one included.
  int asked() const;
  // False when a library had allocated before the functions could be given.
  static bool installed();
};

// Runs `work` once with each allocation of the libraries refused in turn
// (every `stride`th one, from the first, where runs are dear), `check`
// looking at each outcome, until a run asks for fewer allocations than the
// one refused. Gives the number of refused runs.
template <typename Work, typename Check>
int refuse_each_library_allocation(Work&& work, Check&& check, int stride = 1) {
  EXPECT_TRUE(RefusedLibraryMemory::installed()) << "a library allocated before its allocation functions were given";
  int runs = 0;
  for (int n = 0;; n += stride, ++runs) {
    RefusedLibraryMemory refusing(n);
    auto outcome = work();
    if (!refusing.refused()) break;
    check(n, outcome);
  }
  return runs;
}

// The allocations the libraries ask for while `work` runs on this thread.
template <typename Work>
int library_allocations(Work&& work) {
  EXPECT_TRUE(RefusedLibraryMemory::installed()) << "a library allocated before its allocation functions were given";
  RefusedLibraryMemory counting(-1);
  work();
  return counting.asked();
}

}  // namespace test_support
