#pragma once
// Structured log events: level, target, message and fields, delivered to the
// one process-wide sink (see logging/setup.hpp). Spans carry context fields
// and are captured into background tasks so that their events keep them.
// Sinks that ask for them also get a record of each span's creation, entry,
// exit and closing (target SPAN_TARGET).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logging {

// Ordered from most to least severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view KERNEL_TARGET = "selvandrix::sql::kernel";
// Target of the span records: "new NAME", "enter NAME", "exit NAME" and
// "close NAME", each with the span's fields. Creation and closing come at the
// span's level, entry and exit at trace.
inline constexpr std::string_view SPAN_TARGET = "selvandrix_sql_kernel::logging::span";

// Lower-case level name: "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

// One structured field, rendered to text when the event is built.
struct Field {
  std::string name;
  std::string text;
  // A text value: the log file and standard error show it bare, its debug
  // form (the C callback, the Python bridge) in double quotes.
  bool is_text = false;

  Field(std::string_view n, std::string_view value) : name(n), text(value), is_text(true) {}
  Field(std::string_view n, const std::string& value) : name(n), text(value), is_text(true) {}
  Field(std::string_view n, const char* value) : name(n), text(value), is_text(true) {}
  Field(std::string_view n, bool value) : name(n), text(value ? "true" : "false") {}
  Field(std::string_view n, double value) : name(n), text(fmt::format("{}", value)) {}
  template <typename I>
    requires std::is_integral_v<I>
  Field(std::string_view n, I value) : name(n), text(fmt::format("{}", value)) {}

  // A text shown by its debug form everywhere: in double quotes with escapes.
  static Field debug(std::string_view name, std::string_view value);
  // A value already in its shown form (an enum name, a duration, "None"): never quoted.
  static Field verbatim(std::string_view name, std::string_view form);
  // A byte string: "[0a ff ...]".
  static Field bytes(std::string_view name, std::span<const std::uint8_t> value);

  // The value as its debug form shows it: a text value quoted and escaped.
  std::string debug_text() const;
};

struct Event {
  Level level;
  std::string_view target;
  std::string message;
  // The event's own fields, then the enclosing spans' fields, outermost span first.
  std::vector<Field> fields;
};

// True when an event of this level and target would reach the installed sink.
bool enabled(Level level, std::string_view target);

// Emits one event (dropped cheaply when not enabled).
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// Shorthands for the kernel target.
inline void error(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Error, KERNEL_TARGET, std::move(message), std::move(fields));
}
inline void warn(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Warn, KERNEL_TARGET, std::move(message), std::move(fields));
}
inline void info(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Info, KERNEL_TARGET, std::move(message), std::move(fields));
}
inline void debug(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Debug, KERNEL_TARGET, std::move(message), std::move(fields));
}
inline void trace(std::string message, std::vector<Field> fields = {}) {
  emit(Level::Trace, KERNEL_TARGET, std::move(message), std::move(fields));
}

// A span: a named context whose fields are attached to events raised while it
// is entered on the thread. A span whose level and target are not enabled when
// it is made records nothing (valid() is false) and entering it changes nothing.
class Span {
 public:
  struct Data;
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  bool valid() const { return data_ != nullptr; }
  const std::shared_ptr<const Data>& data() const { return data_; }

 private:
  std::shared_ptr<const Data> data_;
};

// Enters a span on this thread for the guard's lifetime.
class SpanGuard {
 public:
  explicit SpanGuard(const Span& span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  std::shared_ptr<const Span::Data> previous_;
  bool entered_;
};

// Makes this thread's record of the span it is in, ahead of its first use;
// false when the system refuses what that takes.
bool make_thread_span_slot() noexcept;

// The spans entered on this thread, captured to re-enter in a background task.
class SpanContext {
 public:
  static SpanContext capture();
  // Re-enters the captured spans on this thread for the guard's lifetime
  // (entering and leaving the innermost one).
  class Scope {
   public:
    explicit Scope(const SpanContext& ctx);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<const Span::Data> previous_;
  };

 private:
  std::shared_ptr<const Span::Data> current_;
};

}  // namespace logging
