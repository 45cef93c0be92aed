/*
 * Implements the test capture. A Capture registers itself as an observer when constructed and
 * removes itself when destroyed. In between, write copies each event it receives into a list under
 * a mutex, and events and messages return copies taken under the same lock.
 */
#include "logging/testing.hpp"

#include "logging/setup.hpp"

namespace logging::testing {

std::string CapturedEvent::text() const { return CallbackMessageVisitor::text_of(message, fields); }

Capture::Capture(SpanRecords span_records) : span_records_(span_records) { add_observer(this); }

Capture::~Capture() { remove_observer(this); }

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> Capture::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& event : events_) {
    if (event.level == level) found.push_back(event.message);
  }
  return found;
}

void Capture::write(const Record& record) {
  const Event& event = record.event;
  std::lock_guard lock(mutex_);
  // Target, message and fields are copied because a Record is valid only during the write call.
  events_.push_back({event.level, std::string(event.target), event.message, event.fields});
}

}  // namespace logging::testing
