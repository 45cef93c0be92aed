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
  // An execution starts: no id yet, no cancel kept or sent.
  void begin();
  // Records the id; true when a cancel was asked for before it arrived (it
  // counts as sent from now on).
  bool set(std::string statement_id);
  // The execution ended without an id: nothing waits for one any more.
  void clear();
  std::optional<std::string> get() const;

  struct CancelRequest {
    std::optional<std::string> send_now;  // the id, when known: the cancel counts as sent
    bool kept = false;                    // no id yet: kept for when it arrives
  };
  CancelRequest request_cancel();

  // A cancel of the recorded statement is being sent.
  void cancel_sent();
  // Stopped once a cancel was sent in the current execution: a wait on the
  // statement then has a short, fixed end.
  std::stop_token cancel_sent_token() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> statement_id_;
  bool awaiting_id_ = false;
  bool cancel_kept_ = false;
  std::stop_source cancel_sent_;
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
