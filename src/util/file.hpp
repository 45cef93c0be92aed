#pragma once
// Reading a small file whose path someone else may control (keys, caches),
// and writing whole texts.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util::file {

struct ReadRules {
  std::size_t max_bytes = 0;
  bool follow_links = true;
  // Refuses the file from its status with a reason, before anything is read.
  std::function<std::optional<std::string>(const struct stat&)> check;
  // A relative path is opened in this directory (an open descriptor), so
  // that a directory checked by the caller is the one read from.
  int directory_fd = AT_FDCWD;
};

// The whole text of a regular file of at most `rules.max_bytes`. It is opened
// without blocking, so a FIFO or a device never holds the caller up, and is
// read straight into the text (no other copy is left in memory). A refusal is
// a short reason: the system's error text, "not a regular file", "larger than
// N bytes" or the check's own.
std::expected<std::string, std::string> read_regular_file(const std::string& path, const ReadRules& rules);

// Writes `text` to `fd`, retrying short and interrupted writes, until all of
// it is written or a write fails; gives the bytes written (fewer than all
// with errno set when a write failed). A write past the file size limit
// fails with EFBIG and raises no SIGXFSZ; one into a pipe or socket without a
// reader fails with EPIPE and raises no SIGPIPE.
std::size_t write_all(int fd, std::string_view text);

}  // namespace util::file
