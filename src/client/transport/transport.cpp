#include "client/transport/transport.hpp"

#include "logging/log.hpp"

namespace client::transport {

void record_statement_id(Transport& transport, types::sea::InflightSlot& slot, const std::string& statement_id,
                         std::stop_token stop) {
  if (!slot.set(statement_id)) return;
  logging::debug("sending the cancel requested before the statement id arrived", {{"statement_id", statement_id}});
  if (auto cancelled = transport.cancel_statement(statement_id, stop); !cancelled)
    logging::warn("cancel requested before the statement id arrived failed",
                  {{"statement_id", statement_id}, {"error", cancelled.error().to_string()}});
}

}  // namespace client::transport
