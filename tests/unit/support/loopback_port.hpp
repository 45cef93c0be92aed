#pragma once
// A loopback port that nothing listens on: free on 127.0.0.1 and, where the
// machine has it, on ::1, as the browser login's listener needs it. Both are
// bound at once while it is drawn, then released.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

inline int unused_loopback_port() {
  for (;;) {
    int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(v4, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&addr), &len);
    // Taken on ::1 (by a socket the test holds there, say): draw another.
    bool free_on_v6 = true;
    if (int v6 = ::socket(AF_INET6, SOCK_STREAM, 0); v6 >= 0) {
      int on = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 addr6{};
      addr6.sin6_family = AF_INET6;
      addr6.sin6_addr = in6addr_loopback;
      addr6.sin6_port = addr.sin_port;
      free_on_v6 = ::bind(v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 || errno != EADDRINUSE;
      ::close(v6);
    }
    ::close(v4);
    if (free_on_v6) return ntohs(addr.sin_port);
  }
}

}  // namespace test_support
