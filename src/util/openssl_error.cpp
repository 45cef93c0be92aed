/*
 * Reads OpenSSL's per-thread error queue. MemoryWatch clears the queue and errno when it is made,
 * so that refused() reports only the failures that happened after that point.
 */
#include "util/openssl_error.hpp"

#include <cerrno>

#include <openssl/err.h>

namespace util::openssl {

bool refused_memory() {
  bool refused = false;
  // Entries are popped even after a match, so the queue ends empty.
  for (unsigned long code; (code = ERR_get_error()) != 0;)
    refused = refused || ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
  return refused;
}

std::string last_error() {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return {};
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

MemoryWatch::MemoryWatch() {
  ERR_clear_error();
  errno = 0;
}

bool MemoryWatch::refused() const {
  bool no_memory = errno == ENOMEM;
  return refused_memory() || no_memory;
}

}  // namespace util::openssl
