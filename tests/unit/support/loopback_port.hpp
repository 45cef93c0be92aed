#pragma once
// A loopback port that nothing listens on and that no other test process will
// hand out: free on 127.0.0.1 and, where the machine has it, on ::1, as the
// browser login's listener needs it.
//
// A port drawn by binding port 0 comes from the ephemeral range, which every
// outgoing connection of every process also draws from, so one could take it
// before the test binds it. Ports below that range are never given to outgoing
// connections. Other test processes (C++ or Python) are kept off it by an
// exclusive lock on a per-port file in the temp directory, named alike in both
// languages and held until this process exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace test_support {

// True when nothing is bound to the port on 127.0.0.1, nor on ::1 where the
// machine has it; both are bound at once while looking.
inline bool loopback_port_is_free(int port) {
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool free = ::bind(v4, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); free && v6 >= 0) {
    int on = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    addr6.sin6_port = addr.sin_port;
    // Any failure but "in use" means the machine has no ::1 to take.
    free = ::bind(v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 || errno != EADDRINUSE;
    ::close(v6);
  }
  ::close(v4);
  return free;
}

inline int unused_loopback_port() {
  // The ports outside the ephemeral range: the wider of the gaps below and
  // above it, or every unprivileged port when the range leaves no gap.
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> low >> high)) {
    low = 32768;
    high = 60999;
  }
  int first = 1024, end = std::max(low, first);
  if (65535 - high > end - first) {
    first = high + 1;
    end = 65536;
  }
  if (end - first < 64) {
    first = 1024;
    end = 65536;
  }

  // Each process starts in its own block of 64 so parallel tests rarely meet.
  const int size = end - first;
  const int start = static_cast<int>(static_cast<long>(::getpid()) * 64 % size);
  const auto dir = std::filesystem::temp_directory_path();
  for (int i = 0; i < size; ++i) {
    const int port = first + (start + i) % size;
    const auto lock = dir / ("selvandrix-test-port-" + std::to_string(port) + ".lock");
    int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The descriptor stays open, and the port reserved, until the process exits.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && loopback_port_is_free(port)) return port;
    ::close(fd);
  }
  throw std::runtime_error("no unused loopback port outside the ephemeral range");
}

}  // namespace test_support
