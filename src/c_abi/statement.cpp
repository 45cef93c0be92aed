/*
 * Implements the C entry points that configure, execute and cancel a statement handle. Each entry
 * point runs its body through c_abi::catch_ffi, which turns the body's Status into the returned
 * KernelStatus, and tests pointer arguments for NULL before resolving a handle. Setters and
 * binders share with_statement and edit the handle's statement spec in place. Execution blocks on
 * the run time and hands the outcome back as a newly adopted KernelExecutedStatement, while close
 * and free leave inherited handles alone and otherwise release and destroy them.
 */
#include "c_abi/statement.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "c_abi/handles.hpp"
#include "c_abi/mod.hpp"
#include "c_abi/session.hpp"
#include "statement/timeout.hpp"

namespace {

using kernel_error::Error;
using ::statement::spec::TypedValue;

// Every argument check in this file reports through this invalid-argument error, carrying the
// message unchanged.
Status fail(const char* message) { return Err(Error::invalid_argument().message(message)); }

// Runs a setter or binder on a non-NULL statement.
template <typename Body>
KernelStatus with_statement(KernelStatement* stmt, const char* function, Body body) {
  return c_abi::catch_ffi([&]() -> Status {
    // Tested before resolve, so a NULL handle is reported with this message rather than looked up.
    if (stmt == nullptr) return fail("statement handle must not be null");
    // resolve receives the entry point's name along with the handle; if it fails, body never runs
    // and the spec is untouched.
    KERNEL_ASSIGN_OR_RETURN(KernelStatement * live, c_abi::handles::resolve(stmt, function));
    return body(live->statement);
  });
}

KernelStatus bind_positional(KernelStatement* stmt, const char* function, std::uint64_t ordinal, TypedValue value) {
  return with_statement(stmt, function, [&](::statement::mutable_::Statement& s) -> Status {
    // The ordinal is checked after the handle is resolved and before param, so a rejected ordinal
    // binds nothing.
    KERNEL_RETURN_NOT_OK(c_abi::statement::check_ordinal(ordinal));
    return s.spec.param(ordinal, std::move(value));
  });
}

// Executes on the run time and wraps the outcome in a new handle.
Result<KernelExecutedStatement*> execute_with_timeout_mode(KernelStatement* stmt,
                                                           ::statement::timeout::TimeoutMode mode) {
  auto* statement = &stmt->statement;  // the caller waits, so the statement outlives the work
  // block_on_ffi runs the lambda and waits for it; the lambda holds the statement pointer and the
  // mode by value, and an error ends the call before any handle is made.
  KERNEL_ASSIGN_OR_RETURN(auto executed, c_abi::block_on_ffi([statement, mode]() {
                            return statement->execute_with_timeout_mode(mode);
                          }));
  auto shared = std::make_shared<::statement::executed::ExecutedStatement>(std::move(executed));
  // The statement id is converted to a C string once and kept in the handle, so the text lives
  // exactly as long as the handle.
  auto query_id = c_abi::error::to_cstring_lossy(shared->statement_id());
  // The new handle starts alive with its result stream not yet taken; the pointer returned by
  // adopt is what the caller receives.
  return c_abi::handles::adopt(new KernelExecutedStatement{std::move(shared), std::make_shared<std::atomic<bool>>(true),
                                                           std::move(query_id), false});
}

}  // namespace

extern "C" {

KERNEL_API KernelStatus kernel_statement_set_sql(KernelStatement* stmt, const char* sql) {
  return with_statement(stmt, "kernel_statement_set_sql", [&](::statement::mutable_::Statement& s) -> Status {
    // If required_str refuses sql, the statement's SQL text stays as it was.
    KERNEL_ASSIGN_OR_RETURN(auto text, c_abi::session::required_str(sql, "sql"));
    s.spec.sql(std::move(text));
    return {};
  });
}

KERNEL_API KernelStatus kernel_statement_set_query_tags(KernelStatement* stmt, const char* query_tags) {
  return with_statement(stmt, "kernel_statement_set_query_tags", [&](::statement::mutable_::Statement& s) -> Status {
    KERNEL_ASSIGN_OR_RETURN(auto text, c_abi::session::required_str(query_tags, "query_tags"));
    const std::string key(::statement::spec::QUERY_TAGS_KEY);
    // An empty tag text removes the query-tags entry from statement_conf instead of storing an
    // empty value; any other text replaces the earlier entry.
    if (text.empty())
      s.spec.statement_conf.erase(key);
    else
      s.spec.statement_conf[key] = std::move(text);
    return {};
  });
}

// The fixed-width binders only wrap the value in its TypedValue kind and rely on bind_positional
// for the handle and ordinal checks; a C double becomes TypedValue::Float64.
KERNEL_API KernelStatus kernel_statement_bind_null(KernelStatement* stmt, std::uint64_t ordinal) {
  return bind_positional(stmt, "kernel_statement_bind_null", ordinal, TypedValue{TypedValue::Null{}});
}

KERNEL_API KernelStatus kernel_statement_bind_bool(KernelStatement* stmt, std::uint64_t ordinal, bool value) {
  return bind_positional(stmt, "kernel_statement_bind_bool", ordinal, TypedValue{TypedValue::Bool{value}});
}

KERNEL_API KernelStatus kernel_statement_bind_int64(KernelStatement* stmt, std::uint64_t ordinal, std::int64_t value) {
  return bind_positional(stmt, "kernel_statement_bind_int64", ordinal, TypedValue{TypedValue::Int64{value}});
}

KERNEL_API KernelStatus kernel_statement_bind_double(KernelStatement* stmt, std::uint64_t ordinal, double value) {
  return bind_positional(stmt, "kernel_statement_bind_double", ordinal, TypedValue{TypedValue::Float64{value}});
}

KERNEL_API KernelStatus kernel_statement_bind_string(KernelStatement* stmt, std::uint64_t ordinal, const char* value) {
  return with_statement(stmt, "kernel_statement_bind_string", [&](::statement::mutable_::Statement& s) -> Status {
    // The NULL value is tested first, so it is reported even when the ordinal is also out of
    // range.
    if (value == nullptr) return fail("string parameter value must not be null");
    KERNEL_RETURN_NOT_OK(c_abi::statement::check_ordinal(ordinal));
    KERNEL_ASSIGN_OR_RETURN(auto text, c_abi::session::required_str(value, "string parameter"));
    return s.spec.param(ordinal, TypedValue{TypedValue::String{std::move(text)}});
  });
}

KERNEL_API KernelStatus kernel_statement_bind_parameter(KernelStatement* stmt, const char* name, const char* sql_type,
                                                        const char* value) {
  return with_statement(stmt, "kernel_statement_bind_parameter", [&](::statement::mutable_::Statement& s) -> Status {
    // Binding by name checks no ordinal; sql_type must be present and non-empty and is checked
    // before name and value.
    KERNEL_ASSIGN_OR_RETURN(auto type_text, c_abi::session::required_str(sql_type, "parameter sql_type"));
    if (type_text.empty()) return fail("parameter sql_type must not be empty");
    KERNEL_ASSIGN_OR_RETURN(auto name_text, c_abi::session::optional_str(name, "parameter name"));
    // An empty name is treated the same as a NULL name: no name at all.
    if (name_text && name_text->empty()) name_text.reset();
    // value is optional, so a NULL value reaches param_raw as an absent value.
    KERNEL_ASSIGN_OR_RETURN(auto value_text, c_abi::session::optional_str(value, "parameter value"));
    s.spec.param_raw(std::move(name_text), std::move(type_text), std::move(value_text));
    return {};
  });
}

KERNEL_API KernelStatus kernel_statement_execute(KernelStatement* stmt, KernelExecutedStatement** out) {
  return c_abi::catch_ffi([&]() -> Status {
    // Both pointers are checked before the handle is resolved; *out is written only when execution
    // succeeds.
    if (stmt == nullptr) return fail("kernel_statement_execute: stmt must not be null");
    if (out == nullptr) return fail("kernel_statement_execute: out must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelStatement * live, c_abi::handles::resolve(stmt, "kernel_statement_execute"));
    KERNEL_ASSIGN_OR_RETURN(*out, execute_with_timeout_mode(live, ::statement::timeout::PollLimit{}));
    return {};
  });
}

KERNEL_API KernelStatus kernel_statement_execute_with_timeout_ms(KernelStatement* stmt, std::uint64_t timeout_ms,
                                                                 KernelExecutedStatement** out) {
  // The deadline counts from the call itself.
  const auto start = std::chrono::steady_clock::now();
  return c_abi::catch_ffi([&]() -> Status {
    // out is checked and cleared first, so every later failure, a NULL stmt included, leaves *out
    // set to NULL.
    if (out == nullptr) return fail("kernel_statement_execute_with_timeout_ms: out must not be null");
    *out = nullptr;
    if (stmt == nullptr) return fail("kernel_statement_execute_with_timeout_ms: stmt must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelStatement * live,
                            c_abi::handles::resolve(stmt, "kernel_statement_execute_with_timeout_ms"));
    // The milliseconds become a deadline measured from start, so time spent resolving the handle
    // counts against it; a conversion error ends the call before anything executes.
    KERNEL_ASSIGN_OR_RETURN(auto deadline, ::statement::timeout::deadline_from_timeout_at(
                                               ::statement::timeout::TimeoutDuration::from_millis(timeout_ms), start));
    ::statement::timeout::TimeoutMode mode = ::statement::timeout::Unbounded{};
    // When the conversion yields no deadline, the mode stays Unbounded.
    if (deadline) mode = ::statement::timeout::Deadline{*deadline};
    KERNEL_ASSIGN_OR_RETURN(*out, execute_with_timeout_mode(live, mode));
    return {};
  });
}

KERNEL_API KernelStatus kernel_statement_submit(void) {
  return c_abi::catch_ffi([]() -> Status {
    // Always fails with an invalid-argument error; nothing is submitted.
    return fail("async submit is not exposed over the v0 C ABI; use the synchronous execute path");
  });
}

KERNEL_API KernelStatus kernel_statement_close(KernelStatement* stmt) {
  return c_abi::catch_ffi([&]() -> Status {
    if (stmt == nullptr) return fail("kernel_statement_close: stmt must not be null");
    if (c_abi::handles::forget_inherited(stmt)) return {};  // the parent's: left as it is
    // release hands back ownership; if it fails, the call returns its error and the handle is not
    // destroyed here.
    KERNEL_ASSIGN_OR_RETURN(auto owned, c_abi::handles::release(stmt, "kernel_statement_close"));
    owned.reset();  // invalidates the last executed handle; sends nothing
    return {};
  });
}

KERNEL_API KernelStatus kernel_statement_canceller_new(KernelStatement* stmt, KernelStatementCanceller** out) {
  return c_abi::catch_ffi([&]() -> Status {
    if (stmt == nullptr) return fail("kernel_statement_canceller_new: stmt must not be null");
    if (out == nullptr) return fail("kernel_statement_canceller_new: out must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelStatement * live, c_abi::handles::resolve(stmt, "kernel_statement_canceller_new"));
    *out = c_abi::handles::adopt(new KernelStatementCanceller{live->statement.canceller()});
    return {};
  });
}

KERNEL_API KernelStatus kernel_statement_canceller_cancel(KernelStatementCanceller* canceller, bool* cancelled) {
  // *cancelled is set to false before any check, so every failure path leaves it false.
  if (cancelled != nullptr) *cancelled = false;
  return c_abi::catch_ffi([&]() -> Status {
    if (canceller == nullptr) return fail("kernel_statement_canceller_cancel: handle must not be null");
    KERNEL_ASSIGN_OR_RETURN(KernelStatementCanceller * live,
                            c_abi::handles::resolve(canceller, "kernel_statement_canceller_cancel"));
    // The canceller is copied into the lambda, and block_on_ffi waits for cancel() to finish; its
    // bool is passed back through *cancelled.
    KERNEL_ASSIGN_OR_RETURN(bool sent, c_abi::block_on_ffi([c = live->canceller]() { return c.cancel(); }));
    if (cancelled != nullptr) *cancelled = sent;
    return {};
  });
}

KERNEL_API KernelStatus kernel_statement_canceller_free(KernelStatementCanceller* canceller) {
  return c_abi::catch_ffi([&]() -> Status {
    if (canceller == nullptr) return fail("kernel_statement_canceller_free: handle must not be null");
    if (c_abi::handles::forget_inherited(canceller)) return {};  // the parent's: left as it is
    // Freed like a statement: an inherited handle is only forgotten, an owned one is released and
    // destroyed.
    KERNEL_ASSIGN_OR_RETURN(auto owned, c_abi::handles::release(canceller, "kernel_statement_canceller_free"));
    owned.reset();
    return {};
  });
}

}  // extern "C"
