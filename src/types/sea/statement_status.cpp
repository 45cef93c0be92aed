#include "types/sea/statement_status.hpp"

namespace types::sea {

std::string_view state_name(StatementState state) {
  switch (state) {
    case StatementState::Pending: return "Pending";
    case StatementState::Running: return "Running";
    case StatementState::Succeeded: return "Succeeded";
    case StatementState::Failed: return "Failed";
    case StatementState::Canceled: return "Canceled";
    case StatementState::Closed: return "Closed";
  }
  return "Pending";
}

std::string_view state_wire_text(StatementState state) {
  switch (state) {
    case StatementState::Pending: return "PENDING";
    case StatementState::Running: return "RUNNING";
    case StatementState::Succeeded: return "SUCCEEDED";
    case StatementState::Failed: return "FAILED";
    case StatementState::Canceled: return "CANCELED";
    case StatementState::Closed: return "CLOSED";
  }
  return "PENDING";
}

}  // namespace types::sea
