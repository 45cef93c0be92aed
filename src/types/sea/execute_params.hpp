#pragma once
// What the statement layer hands the transport for one execution.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/sea/requests.hpp"

namespace types::sea {

// The server statement id of a running execution, shared by the statement,
// its cancellers and the transport (which fills it once the service names
// the statement). The lock is held only to copy, replace or empty the id.
class InflightSlot {
 public:
  void set(std::string statement_id);
  void clear();
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> statement_id_;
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
