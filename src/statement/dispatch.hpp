#pragma once
// Turning a statement specification into the request of one execution:
// the checks before anything is sent, the parameter list and the query tags.
#include <chrono>
#include <optional>
#include <string>

#include "statement/spec.hpp"
#include "types/sea/execute_params.hpp"
#include "util/result.hpp"

namespace statement::mutable_ {

struct Dispatch {
  std::string sql;
  types::sea::ExecuteParams params;  // statement_id_slot left empty
};

// How long the service holds a statement's post when the request names no wait.
inline constexpr std::chrono::seconds SERVICE_DEFAULT_WAIT{10};

// The wait a synchronous execute asks the service for: none (its default
// hold) when the request timeout is at least twice that hold, else the
// longest accepted wait that leaves half of the request timeout for the
// answer ("0s" below 10 s), so that the statement id always arrives.
std::optional<std::string> sync_wait_timeout(std::chrono::nanoseconds request_timeout);

// Checks the statement (first failure wins), then builds the request.
// With a wait timeout, "wait_timeout" is that and "on_wait_timeout" "CONTINUE".
Result<Dispatch> prepare_for_dispatch(const spec::StatementSpec& spec, std::optional<std::string> wait_timeout);

// The request of a checked specification: row limit, parameters (positional
// with ordinals, named, or raw as given) and the query tags of "query_tags".
Result<types::sea::ExecuteParams> build_execute_params(const spec::StatementSpec& spec,
                                                        std::optional<std::string> wait_timeout);

}  // namespace statement::mutable_
