#include "util/file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace util::file {

std::expected<std::string, std::string> read_regular_file(const std::string& path, const ReadRules& rules) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(above_standard_streams(::openat(rules.directory_fd, path.c_str(), flags)));
  if (!fd) return std::unexpected(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  auto too_large = [&] { return std::unexpected(fmt::format("larger than {} bytes", rules.max_bytes)); };
  if (static_cast<std::uintmax_t>(info.st_size) > rules.max_bytes) return too_large();
  if (rules.check) {
    if (auto refused = rules.check(info)) return std::unexpected(std::move(*refused));
  }
  // One byte past the bound tells a file that grew after fstat. The text is
  // read in place and never moves, so no copy of it is left behind, and
  // room never read into costs no memory.
  std::string text;
  int read_error = 0;
  text.resize_and_overwrite(rules.max_bytes + 1, [&](char* data, std::size_t room) {
    std::size_t size = 0;
    while (size < room) {
      ssize_t got = ::read(fd.get(), data + size, room - size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) read_error = errno;
      if (got <= 0) break;
      size += static_cast<std::size_t>(got);
    }
    return size;
  });
  if (read_error != 0) return std::unexpected(std::strerror(read_error));
  if (text.size() > rules.max_bytes) return too_large();
  return text;
}

std::size_t write_all(int fd, std::string_view text) {
  // A write past the file size limit raises SIGXFSZ, and one into a pipe or
  // socket whose reader has gone raises SIGPIPE; the default action of both
  // ends the process. With them blocked on this thread alone for the write,
  // the write fails with EFBIG or EPIPE instead and the signal it raised stays
  // pending on this thread, where it is taken before the mask is restored.
  // The process's dispositions and other threads' masks are never touched,
  // and this thread's mask is as the caller left it once the write returns.
  struct Raised {
    int signal;
    int failure;  // the write's errno when it raised the signal
  };
  constexpr Raised raised[] = {{SIGXFSZ, EFBIG}, {SIGPIPE, EPIPE}};
  sigset_t ours;
  sigemptyset(&ours);
  for (const Raised& r : raised) sigaddset(&ours, r.signal);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &ours, &before);
  // Where the caller blocks one itself, one may already be pending here;
  // ours would merge with it, and that one is not ours to take.
  sigset_t theirs;
  sigemptyset(&theirs);
  for (const Raised& r : raised) {
    if (sigismember(&before, r.signal) && sigpending(&theirs) != 0) sigfillset(&theirs);
  }

  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(written);
  }

  const int failure = errno;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (const Raised& r : raised) {
    const bool blocked = sigismember(&before, r.signal);
    if (done < text.size() && failure == r.failure && !(blocked && sigismember(&theirs, r.signal))) {
      // A signal pending on this thread is taken before one pending on the process.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, r.signal);
      const timespec no_wait{};
      sigtimedwait(&one, nullptr, &no_wait);
    }
    if (!blocked) sigaddset(&unblock, r.signal);
  }
  if (!sigisemptyset(&unblock)) pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  errno = failure;
  return done;
}

}  // namespace util::file
