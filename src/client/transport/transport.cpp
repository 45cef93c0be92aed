/*
 * Records the id from an execution's first answer and sends the cancel that was asked for before
 * that id existed, unless the answer is already terminal.
 */
#include "client/transport/transport.hpp"

#include "logging/log.hpp"

namespace client::transport {

void record_statement_id(Transport& transport, types::sea::InflightSlot& slot, const ExecuteResponse& answer,
                         std::stop_token stop) {
  const std::string& statement_id = answer.statement_id;
  // Going past here means a cancel is owed for this id; when set gives false, nothing was owed and
  // nothing is logged.
  if (!slot.set(statement_id)) return;
  if (types::sea::is_terminal(answer.status.state)) {
    logging::debug("the statement ended before the cancel requested for it could be sent; none is sent",
                   {{"statement_id", statement_id}});
    return;
  }
  logging::debug("sending the cancel requested before the statement id arrived", {{"statement_id", statement_id}});
  if (auto cancelled = transport.cancel_statement(statement_id, stop); !cancelled)
    logging::warn("cancel requested before the statement id arrived failed",
                  {{"statement_id", statement_id}, {"error", cancelled.error().to_string()}});
}

}  // namespace client::transport
