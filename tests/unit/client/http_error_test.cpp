#include "client/http/error.hpp"

#include <gtest/gtest.h>

namespace {

using kernel_error::ErrorCode;

TEST(HttpError, ServiceDocumentsAndPlainBodies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    ErrorCode code;
    bool retryable;
    std::string message;
    std::optional<std::string> error_code;
    std::optional<std::string> sql_state;
  };
  const std::string html = "<html>SQLSTATE: 42000 busy</html>";
  const Case cases[] = {
      {400, R"({"error_code":"E","message":"M","sql_state":"42000"})", ErrorCode::InvalidArgument, false,
       "HTTP 400: M", "E", "42000"},
      {404, R"({"error":{"error_code":"E","message":"M","sql_state":"42000"}})", ErrorCode::NotFound, false,
       "HTTP 404: M", "E", "42000"},
      {500, R"({"error_code":"E"})", ErrorCode::Internal, false, "HTTP 500: server returned error_code E", "E",
       std::nullopt},
      // Plain text: no SQLSTATE is looked for in it.
      {503, html, ErrorCode::Unavailable, true, "HTTP 503: " + html, std::nullopt, std::nullopt},
      {403, R"({"message":"denied [X] SQLSTATE: 42501"})", ErrorCode::PermissionDenied, false,
       "HTTP 403: denied [X] SQLSTATE: 42501", std::nullopt, "42501"},
      // A SQLSTATE of the wrong length is ignored; the message is searched instead.
      {400, R"({"message":"bad SQLSTATE: 22012","sql_state":"4200"})", ErrorCode::InvalidArgument, false,
       "HTTP 400: bad SQLSTATE: 22012", std::nullopt, "22012"},
      // An empty wrapped error: the body itself is the detail and is searched.
      {409, R"({"error":{}, "x":"SQLSTATE: 40001"})", ErrorCode::InvalidArgument, false,
       R"(HTTP 409: {"error":{}, "x":"SQLSTATE: 40001"})", std::nullopt, "40001"},
      // A message of the wrong type: neither shape reads, plain text.
      {400, R"({"message":5})", ErrorCode::InvalidArgument, false, R"(HTTP 400: {"message":5})", std::nullopt,
       std::nullopt},
      {400, R"({"message":""})", ErrorCode::InvalidArgument, false, "HTTP 400: ", std::nullopt, std::nullopt},
      {429, "", ErrorCode::ResourceExhausted, true, "HTTP 429: ", std::nullopt, std::nullopt},
      {401, " \n{\"message\":\"expired\"}\n ", ErrorCode::Unauthenticated, false, "HTTP 401: expired",
       std::nullopt, std::nullopt},
      // Flat keys beside "error": the flat document wins.
      {400, R"({"message":"flat","error":{"message":"inner"}})", ErrorCode::InvalidArgument, false,
       "HTTP 400: flat", std::nullopt, std::nullopt},
      // Array forms: exactly three members, or one for the wrapper.
      {400, R"(["E","M","42000"])", ErrorCode::InvalidArgument, false, "HTTP 400: M", "E", "42000"},
      {400, R"([["E","M",null]])", ErrorCode::InvalidArgument, false, "HTTP 400: M", "E", std::nullopt},
      {400, R"(["E","M"])", ErrorCode::InvalidArgument, false, R"(HTTP 400: ["E","M"])", std::nullopt,
       std::nullopt},
      // Repeated key, trailing text, nulls.
      {400, R"({"message":"a","message":"b"})", ErrorCode::InvalidArgument, false,
       R"(HTTP 400: {"message":"a","message":"b"})", std::nullopt, std::nullopt},
      {400, R"({"message":"a"} x)", ErrorCode::InvalidArgument, false, R"(HTTP 400: {"message":"a"} x)",
       std::nullopt, std::nullopt},
      {504, R"({"message":null,"error_code":"T"})", ErrorCode::Timeout, true, "HTTP 504: server returned error_code T",
       "T", std::nullopt},
  };
  for (const Case& c : cases) {
    auto error = client::http::http_error(c.status, c.body, fmt::format("HTTP {}", c.status));
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.http_status, c.status);
    EXPECT_EQ(error.message_text, c.message);
    EXPECT_EQ(error.error_code, c.error_code);
    EXPECT_EQ(error.sql_state, c.sql_state);
    EXPECT_FALSE(error.query_id);
    EXPECT_FALSE(error.cause);
  }
}

}  // namespace
