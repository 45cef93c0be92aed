#pragma once
// A file descriptor that is closed when its owner goes, and the numbers the
// kernel's own descriptors take.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Every descriptor the kernel makes passes through here as it is made: one
// that took 0, 1 or 2 (a host that closed its standard streams) moves above
// them, close-on-exec, so that no record written to standard error and
// nothing the host writes there lands in the kernel's connections or files.
// Gives the descriptor to use, or -1 with errno set (`fd` closed) when none
// is left above 2; -1 passes through with its errno.
inline int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int failure = errno;
  ::close(fd);
  errno = failure;
  return moved;
}

}  // namespace util
