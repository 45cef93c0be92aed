/*
 * Maps statement states to their log names and wire text, writes a session version as JSON, copies
 * extended status text onto an error, and reads the service's status records from JSON. Each
 * reader builds a RecordReader over the value with the record's name and its member names. It then
 * fills the struct field by field through required or optional and returns through finish. Reading
 * a StatementStatus reads its state, error and session version as members of those types, so a
 * whole status body is read in one pass.
 */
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
  // Reached only for a value outside the six enumerators, such as one cast from a stray byte. It
  // gives the first state's name rather than leaving the function without a return value.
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
  // Same fallback as state_name: a value outside the enumerators reads as the first state's wire
  // text.
  return "PENDING";
}

void SessionVersion::write_json(util::json::Writer& writer) const {
  writer.begin_object().member("version_id", version_id).end_object();
}

}  // namespace types::sea

namespace kernel_error {

// Only members the status actually holds overwrite the error's own. A status without, say, a
// display message leaves whatever display message the error already carried.
Error carry_extended_status(Error error, const types::sea::StatementStatus& status) {
  if (status.display_message) error.display_message = status.display_message;
  if (status.diagnostic_info) error.diagnostic_info = status.diagnostic_info;
  if (status.error_details_json) error.error_details_json = status.error_details_json;
  return error;
}

}  // namespace kernel_error

namespace util::json {

using types::sea::StatementState;

Parsed<StatementState> FromJson<StatementState>::read(const Value& value) {
  // Pairs each enumerator with the same text that state_wire_text gives it, so a state written out
  // and read back comes out unchanged.
  return read_enum<StatementState>(value, {{"PENDING", StatementState::Pending},
                                           {"RUNNING", StatementState::Running},
                                           {"SUCCEEDED", StatementState::Succeeded},
                                           {"FAILED", StatementState::Failed},
                                           {"CANCELED", StatementState::Canceled},
                                           {"CLOSED", StatementState::Closed}});
}

Parsed<types::sea::ServiceError> FromJson<types::sea::ServiceError>::read(const Value& value) {
  // This is the one reader here that passes ArrayForm::default_tail. Every member is read as
  // optional, so a missing code, message or SQL state leaves that field empty.
  RecordReader r(value, "ServiceError", {"error_code", "message", "sql_state"}, ArrayForm::default_tail);
  types::sea::ServiceError error;
  error.error_code = r.optional<std::string>("error_code");
  error.message = r.optional<std::string>("message");
  error.sql_state = r.optional<std::string>("sql_state");
  return r.finish(std::move(error));
}

Parsed<types::sea::SessionVersion> FromJson<types::sea::SessionVersion>::read(const Value& value) {
  RecordReader r(value, "SessionVersion", {"version_id"});
  types::sea::SessionVersion version;
  // version_id is the record's only member and is read as required, so it is not quietly left at
  // its default of 0.
  version.version_id = r.required<std::int64_t>("version_id");
  return r.finish(version);
}

Parsed<types::sea::StatementStatus> FromJson<types::sea::StatementStatus>::read(const Value& value) {
  RecordReader r(value, "StatementStatus",
                 {"state", "error", "sql_state", "session_version", "num_modified_rows", "display_message",
                  "diagnostic_info", "error_details_json"});
  types::sea::StatementStatus status;
  // Only the state is required. Every other member is optional and stays empty when the body lacks
  // it.
  status.state = r.required<StatementState>("state");
  status.error = r.optional<types::sea::ServiceError>("error");
  status.sql_state = r.optional<std::string>("sql_state");
  status.session_version = r.optional<types::sea::SessionVersion>("session_version");
  status.num_modified_rows = r.optional<std::int64_t>("num_modified_rows");
  status.display_message = r.optional<std::string>("display_message");
  status.diagnostic_info = r.optional<std::string>("diagnostic_info");
  status.error_details_json = r.optional<std::string>("error_details_json");
  return r.finish(std::move(status));
}

}  // namespace util::json
