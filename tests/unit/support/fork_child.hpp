#pragma once
// Forks; the child runs `in_child` and exits 0. True when the child did so.
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

template <typename Fn>
bool forked_child_exits_cleanly(Fn&& in_child) {
  const pid_t child = ::fork();
  if (child == 0) {
    in_child();
    _exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
