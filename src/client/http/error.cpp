/*
 * Finds the service's error document in a failed answer's body and folds it into a kernel error
 * whose kind comes from the HTTP status. The ErrorWrapper reader lets find_service_error try the
 * wrapped form when the flat form carries nothing.
 */
#include "client/http/error.hpp"

#include <fmt/format.h>

#include "util/json/parser.hpp"

namespace util::json {

Parsed<client::http::ErrorWrapper> FromJson<client::http::ErrorWrapper>::read(const Value& value) {
  RecordReader r(value, "ErrorWrapper", {"error"});
  client::http::ErrorWrapper wrapper;
  wrapper.error = r.required<types::sea::ServiceError>("error");
  return r.finish(std::move(wrapper));
}

}  // namespace util::json

namespace client::http {

namespace {

// The flat form counts only if it has at least one of error_code, message or sql_state. Otherwise
// the wrapped form is tried. A body that is not JSON gives nullopt.
std::optional<types::sea::ServiceError> find_service_error(std::string_view body) {
  auto parsed = util::json::parse(body);
  if (!parsed) return std::nullopt;
  auto flat = util::json::read_value<types::sea::ServiceError>(*parsed);
  if (flat && (flat->error_code || flat->message || flat->sql_state)) return std::move(*flat);
  auto wrapped = util::json::read_value<ErrorWrapper>(*parsed);
  if (wrapped) return std::move(wrapped->error);
  return std::nullopt;
}

}  // namespace

// The detail is the message, else "server returned error_code N", else the raw body. A sql_state
// is kept only when it has exactly five characters. For {"message":"boom","sql_state":"42"} it is
// refused, and a SQLSTATE is looked for in "boom" instead.
kernel_error::Error http_error(std::uint16_t status, std::string_view body, std::string_view context) {
  auto error = kernel_error::Error::from_http_status(status);
  auto service_error = find_service_error(body);
  // With no service error, the whole body is appended verbatim after the context.
  if (!service_error) return std::move(error).format("{}: {}", context, body);

  std::string detail;
  if (service_error->message) {
    detail = *service_error->message;
  } else if (service_error->error_code) {
    detail = fmt::format("server returned error_code {}", *service_error->error_code);
  } else {
    detail = std::string(body);
  }
  error = std::move(error).format("{}: {}", context, detail);
  if (service_error->error_code) error = std::move(error).with_error_code(*service_error->error_code);
  if (service_error->sql_state && service_error->sql_state->size() == 5) {
    error = std::move(error).with_sql_state(*service_error->sql_state);
  } else if (auto found = kernel_error::extract_sqlstate_from_message(detail)) {
    error = std::move(error).with_sql_state(*found);
  }
  return error;
}

kernel_error::Error request_cancelled() {
  return kernel_error::Error::new_(kernel_error::ErrorCode::Cancelled).message("request cancelled");
}

}  // namespace client::http
