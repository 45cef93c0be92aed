#pragma once
// Sinks: where events go. One sink is installed for the life of the process
// (the first installer wins); observers are added for tests only.
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace logging {

// A span entered around an event, as a sink sees it.
struct SpanInfo {
  std::string_view name;
  std::span<const Field> fields;
};

// One event on its way to a sink; valid only during the write call.
struct Record {
  const Event& event;               // fields: own fields, then the spans' fields
  std::span<const Field> own_fields; // the event's own fields (a prefix of event.fields)
  std::span<const SpanInfo> spans;   // entered spans, outermost first
};

// Receives the events that pass its filter, from any thread, concurrently.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  // True for a sink that also wants the span records (target SPAN_TARGET).
  virtual bool takes_span_records() const { return false; }
};

// Installs the process-wide sink with its filter. False, and nothing changes,
// when a sink is already installed (by the kernel's set-up or by another
// component such as the Python bridge). Never uninstalled (but closed at exit).
bool install_sink(Filter filter, std::shared_ptr<Sink> sink);

// Closes the installed sink for good: later events reach only the observers.
// Waits until no write to it is under way, or until `deadline`. Called when
// the process exits, since the code behind a log callback, or the interpreter
// behind the Python bridge, may be going away.
void close_sink(std::chrono::steady_clock::time_point deadline);

// Observers receive every event, whatever the level, target or installed sink.
// Used by logging::testing::Capture; the observer must stay alive until removed.
void add_observer(Sink* observer);
void remove_observer(Sink* observer);

}  // namespace logging
