#pragma once
// The one error value of the kernel. Failures are values: every fallible
// operation returns Result<T>, built by a constructor and refined by chained calls.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace arrow { class Status; }
namespace types::sea { struct StatementStatus; }

namespace kernel_error {

enum class ErrorCode : std::uint8_t {
  InvalidArgument,
  Unauthenticated,
  PermissionDenied,
  NotFound,
  ResourceExhausted,
  Unavailable,
  Timeout,
  Cancelled,
  DataLoss,
  Internal,
  InvalidStatementHandle,
  NetworkError,
  SqlError,
};

inline constexpr int kErrorCodeCount = 13;

// The kind's name exactly as written above ("InvalidArgument", ...).
std::string_view error_code_name(ErrorCode code);

class Error {
 public:
  Error() = default;
  explicit Error(ErrorCode code, bool retryable = false) : code(code), retryable(retryable) {}
  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  // Constructors by kind: empty message, every optional field absent.
  static Error new_(ErrorCode code) { return Error(code); }
  static Error invalid_argument() { return Error(ErrorCode::InvalidArgument); }
  static Error invalid_state() { return Error(ErrorCode::InvalidArgument); }
  static Error not_implemented() { return Error(ErrorCode::InvalidArgument); }
  static Error unauthenticated() { return Error(ErrorCode::Unauthenticated); }
  static Error timeout() { return Error(ErrorCode::Timeout, true); }
  static Error data_loss() { return Error(ErrorCode::DataLoss); }
  static Error internal() { return Error(ErrorCode::Internal); }
  static Error io() { return Error(ErrorCode::Internal); }
  static Error network_error() { return Error(ErrorCode::NetworkError, true); }
  static Error from_http_status(std::uint16_t status);

  // Refining calls: each takes the error and gives it back, so that calls chain.
  Error message(std::string_view text) &&;
  template <typename... Args>
  Error format(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).message(fmt::format(f, std::forward<Args>(args)...));
  }
  Error context(std::string_view text) &&;
  Error with_sql_state(std::string_view text) &&;
  Error with_error_code(std::string_view text) &&;
  Error with_query_id(std::string_view text) &&;
  Error location(std::string_view text) &&;
  Error with_cause(Error cause) &&;
  Error with_retryable(bool value) && { retryable = value; return std::move(*this); }
  Error with_http_status(std::uint16_t status) && { http_status = status; return std::move(*this); }
  Error with_vendor_code(std::int32_t value) && { vendor_code = value; return std::move(*this); }

  Error clone() const { return *this; }

  // Display form: "{kind}: {message} [SQLSTATE ..] [error_code ..] [vendor ..] (at ..)".
  std::string to_string() const;
  friend bool operator==(const Error& a, const Error& b);

  ErrorCode code = ErrorCode::Internal;
  std::string message_text;
  std::optional<std::string> sql_state;
  std::optional<std::string> error_code;
  std::optional<std::int32_t> vendor_code;
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  std::optional<std::string> query_id;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  std::optional<std::string> error_details_json;
  std::optional<std::string> location_text;
  std::unique_ptr<Error> cause;
};

// The five ASCII letters or digits after the first "SQLSTATE:" (and white space), if any.
std::optional<std::string> extract_sqlstate_from_message(std::string_view text);

// Conversion of a failed Arrow status. `context` names the call site's category
// (for example "IPC error") where Arrow's own status code is too coarse.
Error from_arrow_status(const arrow::Status& status);
Error from_arrow_status(const arrow::Status& status, std::string_view category);

}  // namespace kernel_error

template <>
struct fmt::formatter<kernel_error::Error> : fmt::formatter<std::string_view> {
  auto format(const kernel_error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
