#include "util/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace util::file {

std::expected<std::string, std::string> read_regular_file(const std::string& path, const ReadRules& rules) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(rules.directory_fd, path.c_str(), flags));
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

}  // namespace util::file
