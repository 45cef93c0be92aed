#pragma once
// What the statement layer hands the transport for one execution.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "types/sea/requests.hpp"

namespace types::sea {

// The server statement id of a running execution, shared by the statement,
// its cancellers and the transport (which fills it once the service names
// the statement). A cancel asked for while an execution waits for its id is
// kept and handed to whoever records the id. The lock is held only to read or
// change the slot.
class InflightSlot {
 public:
  // An execution starts: no id yet, no cancel kept or asked for.
  void begin();
  // Records the id; true when a cancel was asked for before it arrived (the
  // caller sends it now).
  bool set(std::string statement_id);
  // The execution ended without an id: nothing waits for one any more.
  void clear();
  std::optional<std::string> get() const;

  struct CancelRequest {
    std::optional<std::string> send_now;  // the id, when known
    bool kept = false;                    // no id yet: kept for when it arrives
  };
  // Asks to cancel the current execution; either way it counts as a cancel
  // asked for (see cancel_requested_token).
  CancelRequest request_cancel();

  // A cancel of the current execution was asked for.
  void cancel_requested();
  // Stopped once a cancel was asked for in the current execution, whether or
  // not it could be sent yet: a wait on the statement then has a short,
  // fixed end, counted from the cancel call.
  std::stop_token cancel_requested_token() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> statement_id_;
  bool awaiting_id_ = false;
  bool cancel_kept_ = false;
  std::stop_source cancel_requested_;
};

// Borrowed by the transport for one call; copies share the slot.
struct ExecuteParams {
  std::optional<std::int64_t> row_limit;
  std::vector<StatementParameter> parameters;
  std::vector<QueryTag> query_tags;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::string> wait_timeout;     // e.g. "0s"
  std::optional<std::string> on_wait_timeout;  // e.g. "CONTINUE"
  std::shared_ptr<InflightSlot> statement_id_slot;  // null when the caller keeps none
};

}  // namespace types::sea
