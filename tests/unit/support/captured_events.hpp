#pragma once
// Looking into the events a logging::testing::Capture recorded.
#include <string>
#include <string_view>
#include <vector>

#include "logging/testing.hpp"

namespace test_support {

// The text of the event's field `name`; "<absent>" when it has none.
inline std::string field_of(const logging::testing::CapturedEvent& event, std::string_view name) {
  for (const auto& field : event.fields)
    if (field.name == name) return field.text;
  return "<absent>";
}

// The events of `level` whose message begins with `message_prefix`, in order.
inline std::vector<logging::testing::CapturedEvent> events_with(const logging::testing::Capture& capture,
                                                                logging::Level level,
                                                                std::string_view message_prefix) {
  std::vector<logging::testing::CapturedEvent> out;
  for (auto& event : capture.events())
    if (event.level == level && event.message.starts_with(message_prefix)) out.push_back(std::move(event));
  return out;
}

}  // namespace test_support
