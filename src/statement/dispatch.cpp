/*
 * Checks a statement spec and turns it into execute parameters. sync_wait_timeout derives the
 * service-side wait from the client request timeout. prepare_for_dispatch refuses bad mixes of
 * parameters, then build_execute_params encodes typed, named and raw parameters and the query
 * tags.
 */
#include "statement/dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "statement/params.hpp"

namespace statement::mutable_ {

namespace {

using kernel_error::Error;

Error invalid(std::string_view message) { return Error::invalid_argument().message(message); }

Result<types::sea::StatementParameter> encode(const spec::TypedValue& value, std::optional<std::string> name,
                                              std::optional<std::int32_t> ordinal) {
  KERNEL_ASSIGN_OR_RETURN(auto payload, params::typed_value_to_sea_payload(value));
  return types::sea::StatementParameter{std::move(name), ordinal, std::move(payload.type), std::move(payload.value)};
}

}  // namespace

std::optional<std::string> sync_wait_timeout(std::chrono::nanoseconds request_timeout) {
  // The service takes "0s" or "5s" to "50s".
  constexpr std::chrono::seconds kShortestWait{5};
  // At twice the service default or more, no wait is sent and the service default applies.
  if (request_timeout >= 2 * SERVICE_DEFAULT_WAIT) return std::nullopt;
  // Half of the request timeout is left for the answer to travel.
  const auto wait = std::chrono::floor<std::chrono::seconds>(request_timeout / 2);
  if (wait < kShortestWait) return "0s";
  return fmt::format("{}s", std::min(wait, SERVICE_DEFAULT_WAIT).count());
}

Result<Dispatch> prepare_for_dispatch(const spec::StatementSpec& spec, std::optional<std::string> wait_timeout) {
  // SQL comes first, then the positional/named clash, then raw mixed with typed parameters.
  if (!spec.sql_text) return Err(invalid("StatementSpec.sql must be set before execute()"));
  if (!spec.positional_params.empty() && !spec.named_params.empty())
    return Err(invalid("positional and named parameters are mutually exclusive; pass only one"));
  if (!spec.raw_params.empty() && (!spec.positional_params.empty() || !spec.named_params.empty()))
    return Err(invalid("raw parameters cannot be mixed with positional/named TypedValue params"));
  KERNEL_ASSIGN_OR_RETURN(auto params, build_execute_params(spec, std::move(wait_timeout)));
  return Dispatch{*spec.sql_text, std::move(params)};
}

Result<types::sea::ExecuteParams> build_execute_params(const spec::StatementSpec& spec,
                                                        std::optional<std::string> wait_timeout) {
  types::sea::ExecuteParams params;
  params.row_limit = spec.row_limit;
  if (wait_timeout) {
    params.wait_timeout = std::move(wait_timeout);
    // CONTINUE is sent only together with an explicit wait.
    params.on_wait_timeout = "CONTINUE";
  }

  for (std::size_t i = 0; i < spec.positional_params.size(); ++i) {
    // Positional ordinals are 1-based.
    KERNEL_ASSIGN_OR_RETURN(auto p, encode(spec.positional_params[i], std::nullopt, static_cast<std::int32_t>(i + 1)));
    params.parameters.push_back(std::move(p));
  }
  for (const auto& [name, value] : spec.named_params) {
    KERNEL_ASSIGN_OR_RETURN(auto p, encode(value, name, std::nullopt));
    params.parameters.push_back(std::move(p));
  }
  if (!spec.raw_params.empty()) {
    const bool first_named = spec.raw_params.front().name.has_value();
    // Raw parameters must be all named or all positional, judged by the first one.
    for (const auto& raw : spec.raw_params)
      if (raw.name.has_value() != first_named)
        return Err(invalid("positional and named raw parameters are mutually exclusive; pass only one"));
    std::int32_t next_ordinal = 1;
    for (const auto& raw : spec.raw_params) {
      auto copy = raw;
      // Unnamed raw parameters are renumbered 1, 2, 3 in order, replacing any ordinal they
      // carried.
      if (!copy.name) copy.ordinal = next_ordinal++;
      params.parameters.push_back(std::move(copy));
    }
  }

  // Query tags are read from statement_conf under QUERY_TAGS_KEY and passed on as key/value pairs.
  if (auto tags = spec.statement_conf.find(std::string(spec::QUERY_TAGS_KEY)); tags != spec.statement_conf.end())
    for (auto& [key, value] : spec::deserialize_query_tags(tags->second))
      params.query_tags.push_back({std::move(key), std::move(value)});
  return params;
}

}  // namespace statement::mutable_
