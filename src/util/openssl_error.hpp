#pragma once
// Reading OpenSSL's error queue on the calling thread.
#include <string>

namespace util::openssl {

// Whether OpenSSL's errors on this thread include an allocation the system
// refused; the queue is emptied.
bool refused_memory();

// The text of OpenSSL's most recent error; empty when none is recorded.
std::string last_error();

// Watches one piece of OpenSSL's work on this thread for refused memory. Not
// every refused allocation is recorded in the error queue (OpenSSL 3.0 often
// records only what failed above it), but the system's refusal leaves errno
// at ENOMEM: made before the work, this empties the queue and clears errno.
class MemoryWatch {
 public:
  MemoryWatch();
  // Whether the work was refused memory; the queue is emptied.
  bool refused() const;
};

}  // namespace util::openssl
