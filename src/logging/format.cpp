#include "logging/format.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <date/date.h>

#include "util/file.hpp"

namespace logging {
namespace {

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

void append_fields(std::string& out, std::span<const Field> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fields[i].name;
    out.push_back('=');
    out += fields[i].text;
  }
}

}  // namespace

std::string format_line(const Record& record, bool colour, std::chrono::system_clock::time_point time) {
  const Event& event = record.event;
  std::string line = date::format("%FT%TZ ", std::chrono::floor<std::chrono::microseconds>(time));
  if (colour) line += level_colour(event.level);
  line += level_label(event.level);
  if (colour) line += "\x1b[0m";
  line.push_back(' ');

  for (const SpanInfo& span : record.spans) {
    line += span.name;
    if (!span.fields.empty()) {
      line.push_back('{');
      append_fields(line, span.fields);
      line.push_back('}');
    }
    line.push_back(':');
  }
  if (!record.spans.empty()) line.push_back(' ');

  line += event.target;
  line += ": ";
  line += event.message;
  if (!event.message.empty() && !record.own_fields.empty()) line.push_back(' ');
  append_fields(line, record.own_fields);
  return line;
}

namespace {

// One lock for the lines of every text sink, held across fork: the child's
// first line must not wait for a writer that stayed in the parent.
std::mutex& line_mutex() {
  static std::mutex* mutex = [] {
    auto* made = new std::mutex();  // never destroyed: threads log while the process exits
    pthread_atfork([] { line_mutex().lock(); }, [] { line_mutex().unlock(); }, [] { line_mutex().unlock(); });
    return made;
  }();
  return *mutex;
}

bool standard_error_is_the_hosts() {
  const int flags = ::fcntl(STDERR_FILENO, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
  // Not a socket (the usual case), or one whose peer is another process.
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(STDERR_FILENO, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != ::getpid();
}

}  // namespace

std::size_t write_standard_error(std::string_view text) {
  if (!standard_error_is_the_hosts()) {
    errno = EBADF;
    return 0;
  }
  return util::file::write_all(STDERR_FILENO, text);
}

TextSink::TextSink(int fd, bool owns_fd, bool colour) : fd_(fd), owns_fd_(owns_fd), colour_(colour) {}

TextSink::~TextSink() {
  if (owns_fd_) ::close(fd_);
}

void TextSink::write(const Record& record) {
  const auto now = std::chrono::system_clock::now();
  std::string text = format_line(record, colour_, now);
  text.push_back('\n');
  std::lock_guard lock(line_mutex());
  // After a failure: the end of a cut line and the count of lost records
  // go out in the same write as the record.
  std::size_t before_record = 0;
  if (line_open_ || lost_ > 0) {
    std::string prefix = line_open_ ? "\n" : "";
    if (lost_ > 0) {
      Event note{Level::Warn, KERNEL_TARGET,
                 fmt::format("{} log {} lost: the log could not be written ({})", lost_,
                             lost_ == 1 ? "record" : "records", std::generic_category().message(lost_errno_)),
                 {}};
      prefix += format_line({note, {}, {}}, colour_, now);
      prefix.push_back('\n');
    }
    before_record = prefix.size();
    text.insert(0, prefix);
  }
  std::size_t written = owns_fd_ ? util::file::write_all(fd_, text) : write_standard_error(text);
  if (written == text.size()) {
    line_open_ = false;
    lost_ = 0;
    return;
  }
  lost_errno_ = errno;
  if (written > 0) line_open_ = text[written - 1] != '\n';
  if (written >= before_record) lost_ = 0;  // the count went out whole
  ++lost_;
}


}  // namespace logging
