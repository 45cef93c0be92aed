#pragma once
// The status of a statement as the service reports it, and the session
// version that travels both ways (read from answers, written in requests).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/error.hpp"
#include "util/json/reader.hpp"
#include "util/json/writer.hpp"

namespace types::sea {

// Ordered as the service moves through them; terminal from Succeeded on.
enum class StatementState : std::uint8_t { Pending, Running, Succeeded, Failed, Canceled, Closed };

// Value name used in log events ("Pending", "Running", ...).
std::string_view state_name(StatementState state);
// Wire text ("PENDING", "RUNNING", ...).
std::string_view state_wire_text(StatementState state);
inline bool is_terminal(StatementState state) { return state >= StatementState::Succeeded; }

// An error as the service reports it; also the body of failed HTTP answers.
struct ServiceError {
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  std::optional<std::string> sql_state;
};

struct SessionVersion {
  std::int64_t version_id = 0;

  // {"version_id":N}
  void write_json(util::json::Writer& writer) const;
};

struct StatementStatus {
  StatementState state = StatementState::Pending;
  std::optional<ServiceError> error;
  std::optional<std::string> sql_state;
  std::optional<SessionVersion> session_version;
  std::optional<std::int64_t> num_modified_rows;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  std::optional<std::string> error_details_json;  // a JSON document held as text, never parsed
};

}  // namespace types::sea

namespace kernel_error {

// Copies display message, diagnostic info and error details that the status carries.
Error carry_extended_status(Error error, const types::sea::StatementStatus& status);

}  // namespace kernel_error

template <>
struct util::json::FromJson<types::sea::StatementState> {
  static Parsed<types::sea::StatementState> read(const Value& value);
};

// Also read alone from error bodies, where its array form must hold all three members.
template <>
struct util::json::FromJson<types::sea::ServiceError> {
  static Parsed<types::sea::ServiceError> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::SessionVersion> {
  static Parsed<types::sea::SessionVersion> read(const Value& value);
};

template <>
struct util::json::FromJson<types::sea::StatementStatus> {
  static Parsed<types::sea::StatementStatus> read(const Value& value);
};
