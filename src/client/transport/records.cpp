/*
 * Formats the polling settings for log lines; the two grace durations stay out of the text.
 */
#include "client/transport/records.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace client::transport {

std::string TransportConfig::to_string() const {
  return fmt::format("TransportConfig {{ poll_timeout: {}, poll_interval: {}, morvelkast_enabled: {} }}", poll_timeout,
                     poll_interval, morvelkast_enabled);
}

}  // namespace client::transport
