#include "util/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/fd.hpp"

namespace util::directory {

std::error_code make_private(const std::filesystem::path& path) {
  auto failure = [](int err) { return std::error_code(err, std::generic_category()); };
  std::filesystem::path made;
  for (const auto& part : path) {
    made /= part;
    if (part == made.root_path() || part.empty()) continue;
    if (::mkdir(made.c_str(), 0700) != 0) {
      if (errno != EEXIST) return failure(errno);
      continue;
    }
    // mkdir gives 0700 less the mask; a mask such as 0277 would leave a
    // folder its owner cannot add to. Through a descriptor that does not
    // follow a link, so only the folder just made is changed.
    UniqueFd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0700) != 0) return failure(errno);
  }
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return failure(errno);
  if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
  return {};
}

}  // namespace util::directory
