#pragma once
// What a test can ask of the thread it runs on.
#include <dirent.h>
#include <pthread.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace test_support {

// The calling thread's name (at most 15 bytes).
inline std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The calling thread's stack size in bytes.
inline std::size_t thread_stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Threads of this process whose name is `name`.
inline int count_threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace test_support
