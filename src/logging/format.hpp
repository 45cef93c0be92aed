#pragma once
// The standard text form of an event, one line each, for the log file and
// standard error:
//   2026-12-14T08:30:00.123456Z  WARN kernel.session{session_id=1}: selvandrix::sql::kernel: message name=value
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/sink.hpp"

namespace logging {

// One line without its line feed; `colour` paints the level with ANSI codes.
std::string format_line(const Record& record, bool colour, std::chrono::system_clock::time_point time);

// Writes `text` to descriptor 2 as it is now, as util::file::write_all does,
// unless that is not the host's standard error (then nothing, with errno
// EBADF). Where a host closed its standard error, the number may be taken by a
// descriptor of the kernel's or of a library it drives: those are close-on-exec
// (the kernel's, the C library's name lookups, libcurl 8's), where a standard
// error is inherited by the programs a host starts, or a socket whose peer is
// this process (libcurl 7's wake-up socket pairs).
std::size_t write_standard_error(std::string_view text);

// Writes each event as one whole line to a file descriptor; lines of
// concurrent events never interleave, and a forked child finds no line half
// written by a thread it does not have. When writes fail (a full disk, a file
// size limit), the records that do not fit are lost: a line cut off is ended
// before the next one, and the first write that works again starts with a
// line saying how many records were lost.
class TextSink final : public Sink {
 public:
  // Takes ownership of `fd` when `owns_fd` (closed with the sink); a sink
  // that does not own it writes through write_standard_error.
  TextSink(int fd, bool owns_fd, bool colour);
  ~TextSink() override;
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void write(const Record& record) override;

 private:
  int fd_;
  bool owns_fd_;
  bool colour_;
  // Under the line lock: whether the output ends inside a line, and the
  // records lost since the last whole write, with the last failure's errno.
  bool line_open_ = false;
  std::uint64_t lost_ = 0;
  int lost_errno_ = 0;
};

}  // namespace logging
