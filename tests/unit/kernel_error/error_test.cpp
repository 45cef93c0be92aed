/*
 * Checks the kernel_error::Error value type. Each factory sets a code and a retryable flag.
 * Chained calls (message, context, format and the with_ setters) build up the message text and
 * attach extra fields, and to_string renders the code name, the message and only some of those
 * fields. Further tests map HTTP statuses and Arrow statuses to codes, pull a SQLSTATE out of free
 * text, and deep-copy a cause chain with clone.
 */
#include "kernel_error/error.hpp"

#include <arrow/status.h>
#include <gtest/gtest.h>

using kernel_error::Error;
using kernel_error::ErrorCode;

TEST(ErrorDisplay, MessageBuildingAndOptionalParts) {
  // An empty message renders as "(no message)". Each further message is joined with "; ".
  EXPECT_EQ(Error::invalid_argument().to_string(), "InvalidArgument: (no message)");
  EXPECT_EQ(Error::internal().message("a").message("b").to_string(), "Internal: a; b");
  // A later empty part still adds the separator ("a; "), but an empty first part leaves the text
  // empty.
  EXPECT_EQ(Error::internal().message("a").message("").message_text, "a; ");
  EXPECT_EQ(Error::internal().message("").message_text, "");
  // context prefixes "could not ", and adds ": " before any text already present, e.g. "eof" gives
  // "could not read: eof".
  EXPECT_EQ(Error::internal().context("read").message_text, "could not read");
  EXPECT_EQ(Error::internal().message("eof").context("read").message_text, "could not read: eof");
  EXPECT_EQ(Error::internal().format("{} rows", 3).format("{}", "x").message_text, "3 rows; x");

  // The display order is fixed: SQLSTATE, error_code, vendor code, then "(at ...)" for the
  // location.
  Error full = Error::new_(ErrorCode::SqlError)
                   .message("boom")
                   .with_sql_state("42000")
                   .with_error_code("BAD")
                   .with_vendor_code(-7)
                   .location("here");
  EXPECT_EQ(full.to_string(), "SqlError: boom [SQLSTATE 42000] [error_code BAD] [vendor -7] (at here)");

  // Fields outside the display form stay out of it; an empty SQLSTATE still shows.
  Error hidden = Error::timeout().message("slow").with_query_id("q").with_http_status(504).with_cause(Error::internal());
  hidden.display_message = "shown to users";
  EXPECT_EQ(hidden.to_string(), "Timeout: slow");
  // A set SQLSTATE is shown even when it is empty.
  EXPECT_EQ(Error::internal().with_sql_state("").to_string(), "Internal: (no message) [SQLSTATE ]");
}

// Several factories share a code: invalid_state and not_implemented give InvalidArgument, and io
// gives Internal. Among these cases only timeout and network_error are retryable; Cancelled is
// not.
TEST(ErrorConstructors, KindsAndRetryable) {
  struct Case { Error e; ErrorCode code; bool retryable; };
  Case cases[] = {
      {Error::invalid_argument(), ErrorCode::InvalidArgument, false},
      {Error::invalid_state(), ErrorCode::InvalidArgument, false},
      {Error::not_implemented(), ErrorCode::InvalidArgument, false},
      {Error::unauthenticated(), ErrorCode::Unauthenticated, false},
      {Error::timeout(), ErrorCode::Timeout, true},
      {Error::data_loss(), ErrorCode::DataLoss, false},
      {Error::internal(), ErrorCode::Internal, false},
      {Error::io(), ErrorCode::Internal, false},
      {Error::network_error(), ErrorCode::NetworkError, true},
      {Error::new_(ErrorCode::Cancelled), ErrorCode::Cancelled, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code, c.code);
    EXPECT_EQ(c.e.retryable, c.retryable) << kernel_error::error_code_name(c.code);
  }
}

// Only 401, 403, 404, 429, 503 and 504 get codes of their own. Other 4xx statuses give
// InvalidArgument, and other 5xx and 3xx statuses give Internal. Only 429, 503 and 504 are
// retryable. The status is stored and the message is left empty.
TEST(ErrorFromHttpStatus, Table) {
  struct Case { std::uint16_t status; ErrorCode code; bool retryable; };
  const Case cases[] = {
      {401, ErrorCode::Unauthenticated, false}, {403, ErrorCode::PermissionDenied, false},
      {404, ErrorCode::NotFound, false},        {429, ErrorCode::ResourceExhausted, true},
      {503, ErrorCode::Unavailable, true},      {504, ErrorCode::Timeout, true},
      {400, ErrorCode::InvalidArgument, false}, {499, ErrorCode::InvalidArgument, false},
      {500, ErrorCode::Internal, false},        {502, ErrorCode::Internal, false},
      {505, ErrorCode::Internal, false},        {302, ErrorCode::Internal, false},
  };
  for (const auto& c : cases) {
    Error e = Error::from_http_status(c.status);
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_EQ(e.retryable, c.retryable) << c.status;
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_TRUE(e.message_text.empty());
  }
}

// The marker "SQLSTATE:" is case-sensitive. White space after it, U+3000 included, is skipped,
// then exactly five ASCII letters or digits must follow, in either case. "42P0" is too short, and
// a non-ASCII character inside the code fails. The first marker decides, so a bad first code does
// not fall through to a later valid one.
TEST(ErrorExtractSqlState, Table) {
  struct Case { const char* text; std::optional<std::string> want; };
  const Case cases[] = {
      {"failed SQLSTATE: 42P01 table missing", "42P01"},
      {"SQLSTATE:\t \u3000abCd9", "abCd9"},
      {"SQLSTATE:42P0", std::nullopt},
      {"SQLSTATE: 42-01", std::nullopt},
      {"SQLSTATE: 42\xC3\xA9" "01", std::nullopt},
      {"sqlstate: 42P01", std::nullopt},
      {"SQLSTATE: 4!P01 then SQLSTATE: 42P01", std::nullopt},
      {"no marker", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_error::extract_sqlstate_from_message(c.text), c.want) << c.text;
}

// Changing the copy's grandchild message leaves the source's unchanged. The inequality shows that
// == compares through the whole cause chain.
TEST(ErrorClone, DeepCopiesTheCauseChain) {
  Error src = Error::internal().message("top").with_cause(
      Error::timeout().message("middle").with_cause(Error::data_loss().message("bottom")));
  Error copy = src.clone();
  EXPECT_EQ(copy, src);
  copy.cause->cause->message_text = "changed";
  EXPECT_EQ(src.cause->cause->message_text, "bottom");
  EXPECT_NE(copy, src);
}

// NotImplemented and Invalid become InvalidArgument with the text unchanged. In these cases,
// though, Invalid with "divide by zero" or "overflow" text becomes DataLoss, and only overflow
// gains the "arithmetic overflow: " prefix. The other categories become Internal with a category
// prefix. None is retryable.
TEST(ErrorFromArrow, CategoriesMapToKinds) {
  struct Case { arrow::Status status; ErrorCode code; std::string message; };
  const Case cases[] = {
      {arrow::Status::NotImplemented("no way"), ErrorCode::InvalidArgument, "no way"},
      {arrow::Status::Invalid("bad arg"), ErrorCode::InvalidArgument, "bad arg"},
      {arrow::Status::Invalid("divide by zero"), ErrorCode::DataLoss, "divide by zero"},
      {arrow::Status::Invalid("overflow"), ErrorCode::DataLoss, "arithmetic overflow: overflow"},
      {arrow::Status::OutOfMemory("1GB"), ErrorCode::Internal, "memory error: 1GB"},
      {arrow::Status::TypeError("x to y"), ErrorCode::Internal, "cast error: x to y"},
      {arrow::Status::SerializationError("flatbuf"), ErrorCode::Internal, "IPC error: flatbuf"},
  };
  for (const auto& c : cases) {
    Error e = kernel_error::from_arrow_status(c.status);
    EXPECT_EQ(e.code, c.code) << c.status.ToString();
    EXPECT_EQ(e.message_text, c.message);
    EXPECT_FALSE(e.retryable);
  }
  // With an explicit prefix, this Invalid status becomes Internal and takes the given prefix
  // instead of the InvalidArgument mapping.
  Error ipc = kernel_error::from_arrow_status(arrow::Status::Invalid("truncated"), "IPC error");
  EXPECT_EQ(ipc.to_string(), "Internal: IPC error: truncated");
}
