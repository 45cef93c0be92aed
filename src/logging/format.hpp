#pragma once
// The standard text form of an event, one line each, for the log file and
// standard error:
//   2026-12-14T08:30:00.123456Z  WARN kernel.session{session_id=1}: selvandrix::sql::kernel: message name=value
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "logging/sink.hpp"

namespace logging {

// One line without its line feed; `colour` paints the level with ANSI codes.
std::string format_line(const Record& record, bool colour, std::chrono::system_clock::time_point time);

// Writes each event as one whole line to a file descriptor; lines of
// concurrent events never interleave, and a forked child finds no line half
// written by a thread it does not have. When writes fail (a full disk, a file
// size limit), the records that do not fit are lost: a line cut off is ended
// before the next one, and the first write that works again starts with a
// line saying how many records were lost.
class TextSink final : public Sink {
 public:
  // Takes ownership of `fd` when `owns_fd` (closed with the sink).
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
