/*
 * Defines the kernel error value: a code, a message, optional details and a chain of causes owned
 * by unique pointers. Builder methods take the error as an rvalue and return it, so calls chain on
 * a temporary. `from_http_status` and the two `from_arrow_status` overloads map outside statuses
 * onto error codes. `to_string` and `extract_sqlstate_from_message` turn errors into text and pull
 * a SQLSTATE out of message text.
 */
#include "kernel_error/error.hpp"

#include <cstring>

#include <arrow/status.h>
#include <arrow/util/io_util.h>

#include "util/text.hpp"

namespace kernel_error {

// A value outside the listed enumerators falls back to "Internal".
std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidArgument: return "InvalidArgument";
    case ErrorCode::Unauthenticated: return "Unauthenticated";
    case ErrorCode::PermissionDenied: return "PermissionDenied";
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::ResourceExhausted: return "ResourceExhausted";
    case ErrorCode::Unavailable: return "Unavailable";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::DataLoss: return "DataLoss";
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::InvalidStatementHandle: return "InvalidStatementHandle";
    case ErrorCode::NetworkError: return "NetworkError";
    case ErrorCode::SqlError: return "SqlError";
  }
  return "Internal";
}

// The cause is copied recursively into a new unique_ptr, so each copy owns its whole chain and
// shares no node with the source.
Error::Error(const Error& other)
    : code(other.code),
      message_text(other.message_text),
      sql_state(other.sql_state),
      error_code(other.error_code),
      vendor_code(other.vendor_code),
      http_status(other.http_status),
      retryable(other.retryable),
      query_id(other.query_id),
      display_message(other.display_message),
      diagnostic_info(other.diagnostic_info),
      error_details_json(other.error_details_json),
      location_text(other.location_text),
      cause(other.cause ? std::make_unique<Error>(*other.cause) : nullptr) {}

// The copy is made before anything is overwritten, so a throwing copy leaves *this unchanged;
// self-assignment skips the work.
Error& Error::operator=(const Error& other) {
  if (this != &other) {
    Error copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Causes are compared recursively down the chain; if only one side has a cause, the errors are
// unequal.
bool operator==(const Error& a, const Error& b) {
  bool causes_equal = (!a.cause && !b.cause) || (a.cause && b.cause && *a.cause == *b.cause);
  return a.code == b.code && a.message_text == b.message_text && a.sql_state == b.sql_state &&
         a.error_code == b.error_code && a.vendor_code == b.vendor_code &&
         a.http_status == b.http_status && a.retryable == b.retryable && a.query_id == b.query_id &&
         a.display_message == b.display_message && a.diagnostic_info == b.diagnostic_info &&
         a.error_details_json == b.error_details_json && a.location_text == b.location_text &&
         causes_equal;
}

// 429, 503 and 504 are the only retryable statuses. Any other 4xx, such as 400 or 409, becomes
// InvalidArgument, and everything else, including 500, 502 and 200, becomes Internal. The status
// is recorded in every case.
Error Error::from_http_status(std::uint16_t status) {
  Error e;
  switch (status) {
    case 401: e = Error(ErrorCode::Unauthenticated); break;
    case 403: e = Error(ErrorCode::PermissionDenied); break;
    case 404: e = Error(ErrorCode::NotFound); break;
    case 429: e = Error(ErrorCode::ResourceExhausted, true); break;
    case 503: e = Error(ErrorCode::Unavailable, true); break;
    case 504: e = Error(ErrorCode::Timeout, true); break;
    default:
      e = Error(status >= 400 && status <= 499 ? ErrorCode::InvalidArgument : ErrorCode::Internal);
  }
  e.http_status = status;
  return e;
}

// Appends with "; ", so "a" followed by "b" gives "a; b".
Error Error::message(std::string_view text) && {
  if (!message_text.empty()) message_text += "; ";
  message_text += text;
  return std::move(*this);
}

// Prefixes the existing text: message "timeout" with context "open session" gives "could not open
// session: timeout". A later context wraps outermost.
Error Error::context(std::string_view text) && {
  message_text = message_text.empty() ? fmt::format("could not {}", text)
                                      : fmt::format("could not {}: {}", text, message_text);
  return std::move(*this);
}

Error Error::with_sql_state(std::string_view text) && {
  sql_state = std::string(text);
  return std::move(*this);
}
Error Error::with_error_code(std::string_view text) && {
  error_code = std::string(text);
  return std::move(*this);
}
Error Error::with_query_id(std::string_view text) && {
  query_id = std::string(text);
  return std::move(*this);
}
Error Error::location(std::string_view text) && {
  location_text = std::string(text);
  return std::move(*this);
}
// Replaces any cause already set, dropping the earlier chain.
Error Error::with_cause(Error other) && {
  cause = std::make_unique<Error>(std::move(other));
  return std::move(*this);
}

// Only code, message, SQLSTATE, error code, vendor code and location appear. HTTP status, query
// id, retryable flag, details and the cause chain are left out, giving, for example, "NotFound:
// (no message) [SQLSTATE 42000]".
std::string Error::to_string() const {
  std::string out = fmt::format("{}: {}", error_code_name(code),
                                message_text.empty() ? std::string_view("(no message)")
                                                     : std::string_view(message_text));
  if (sql_state) out += fmt::format(" [SQLSTATE {}]", *sql_state);
  if (error_code) out += fmt::format(" [error_code {}]", *error_code);
  if (vendor_code) out += fmt::format(" [vendor {}]", *vendor_code);
  if (location_text) out += fmt::format(" (at {})", *location_text);
  return out;
}

// Uses the first "SQLSTATE:" only and skips leading white space. The next five characters must be
// ASCII letters or digits and keep their case, so "SQLSTATE: 42P01 x" gives "42P01". A sixth
// character is not checked, so "42P01X" also gives "42P01".
std::optional<std::string> extract_sqlstate_from_message(std::string_view text) {
  constexpr std::string_view marker = "SQLSTATE:";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = util::text::trim_start_unicode(text.substr(at + marker.size()));
  if (rest.size() < 5) return std::nullopt;
  for (char c : rest.substr(0, 5)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return std::string(rest.substr(0, 5));
}

namespace {

std::string io_error_text(const arrow::Status& status) {
  int errnum = arrow::internal::ErrnoFromStatus(status);
  // An errno of zero is reported as "unknown error" rather than asking strerror for it.
  std::string os_text = errnum != 0 ? std::string(std::strerror(errnum)) : std::string("unknown error");
  return fmt::format("I/O error: {}: {}", status.message(), os_text);
}

bool mentions(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

}  // namespace

Error from_arrow_status(const arrow::Status& status) {
  const std::string& msg = status.message();
  switch (status.code()) {
    case arrow::StatusCode::NotImplemented:
      return Error::invalid_argument().message(msg);
    case arrow::StatusCode::OutOfMemory:
      return Error::internal().format("memory error: {}", msg);
    case arrow::StatusCode::IOError:
      return Error::internal().message(io_error_text(status));
    case arrow::StatusCode::TypeError:
      return Error::internal().format("cast error: {}", msg);
    case arrow::StatusCode::KeyError:
    case arrow::StatusCode::IndexError:
      return Error::internal().format("schema error: {}", msg);
    case arrow::StatusCode::SerializationError:
      return Error::internal().format("IPC error: {}", msg);
    case arrow::StatusCode::CapacityError:
      return Error::data_loss().format("arithmetic overflow: {}", msg);
    case arrow::StatusCode::Cancelled:
      return Error::new_(ErrorCode::Cancelled).message(msg);
    case arrow::StatusCode::Invalid:
      // Case-sensitive substring tests are made in order, so a message mentioning both "divide by
      // zero" and "overflow" gives "divide by zero".
      if (mentions(msg, "divide by zero")) return Error::data_loss().message("divide by zero");
      if (mentions(msg, "overflow")) return Error::data_loss().format("arithmetic overflow: {}", msg);
      return Error::invalid_argument().message(msg);
    default:
      return Error::internal().format("compute error: {}", msg);
  }
}

// Only out-of-memory, I/O and not-implemented statuses keep the general mapping. Every other code,
// Cancelled included, becomes Internal with the category as prefix, so category "decode" with
// TypeError "bad" gives "decode: bad".
Error from_arrow_status(const arrow::Status& status, std::string_view category) {
  switch (status.code()) {
    case arrow::StatusCode::OutOfMemory:
    case arrow::StatusCode::IOError:
    case arrow::StatusCode::NotImplemented:
      return from_arrow_status(status);
    default:
      return Error::internal().format("{}: {}", category, status.message());
  }
}

}  // namespace kernel_error
