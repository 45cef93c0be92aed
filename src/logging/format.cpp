#include "logging/format.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <date/date.h>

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

}  // namespace

TextSink::TextSink(int fd, bool owns_fd, bool colour) : fd_(fd), owns_fd_(owns_fd), colour_(colour) {}

TextSink::~TextSink() {
  if (owns_fd_) ::close(fd_);
}

void TextSink::write(const Record& record) {
  std::string line = format_line(record, colour_, std::chrono::system_clock::now());
  line.push_back('\n');
  std::lock_guard lock(line_mutex());
  write_all(fd_, line);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace logging
