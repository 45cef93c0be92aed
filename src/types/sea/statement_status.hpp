#pragma once
// The statement status records the service answers with. Parsing lives with
// the service client; the error record only needs the shape.
#include <cstdint>
#include <optional>
#include <string>

namespace types::sea {

enum class StatementState : std::uint8_t { Pending, Running, Succeeded, Failed, Canceled, Closed };

// Value name used in log events ("Pending", "Running", ...).
std::string_view state_name(StatementState state);
// Wire text ("PENDING", "RUNNING", ...).
std::string_view state_wire_text(StatementState state);
inline bool is_terminal(StatementState state) { return state >= StatementState::Succeeded; }

struct ServiceError {
  std::optional<std::string> error_code;
  std::optional<std::string> message;
};

struct SessionVersion {
  std::int64_t version_id = 0;
};

struct StatementStatus {
  StatementState state = StatementState::Pending;
  std::optional<ServiceError> error;
  std::optional<std::string> sql_state;
  std::optional<SessionVersion> session_version;
  std::optional<std::int64_t> num_modified_rows;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  std::optional<std::string> error_details_json;
};

}  // namespace types::sea
