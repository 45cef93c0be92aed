/*
 * Serializes the SEA request bodies with util::json::Writer. Members go out in a fixed order,
 * absent optionals are dropped through member_if, and empty maps or lists are dropped by explicit
 * checks before their keys are written.
 */
#include "types/sea/requests.hpp"

namespace types::sea {

std::string_view execution_mode_wire_text(SessionExecutionMode mode) {
  switch (mode) {
    case SessionExecutionMode::Fast: return "FAST";
  }
  // Reached only for a value outside the enum's listed members, which is still written as "FAST".
  return "FAST";
}

std::string CreateSessionRequest::to_json() const {
  util::json::Writer w;
  w.begin_object().member("warehouse_id", warehouse_id).member_if("catalog", catalog).member_if("schema", schema);
  // With no confs the key is omitted altogether, rather than written as an empty object.
  if (!session_confs.empty()) {
    w.key("session_confs").begin_object();
    for (const auto& [name, value] : session_confs) w.member(name, value);
    w.end_object();
  }
  w.member("execution_mode", execution_mode_wire_text(execution_mode)).end_object();
  return w.take();
}

void StatementParameter::write_json(util::json::Writer& w) const {
  w.begin_object().member_if("name", name).member_if("ordinal", ordinal).member("type", type);
  // value goes through member rather than member_if, so an absent value is written as JSON null
  // instead of being omitted.
  w.member("value", value).end_object();
}

void QueryTag::write_json(util::json::Writer& w) const {
  w.begin_object().member("key", key).member_if("value", value).end_object();
}

std::string ExecuteStatementRequest::to_json() const {
  util::json::Writer w;
  w.begin_object().member("warehouse_id", warehouse_id).member("statement", statement);
  w.member_if("session_id", session_id);
  // The version writes itself as a nested value under the key that w.key has just opened.
  if (session_version) session_version->write_json(w.key("session_version"));
  w.member_if("catalog", catalog).member_if("schema", schema);
  w.member("disposition", disposition).member("format", format);
  w.member_if("wait_timeout", wait_timeout).member_if("on_wait_timeout", on_wait_timeout);
  w.member_if("row_limit", row_limit).member_if("result_compression", result_compression);
  // Each parameter and tag writes its own object into the shared writer, in vector order.
  if (!parameters.empty()) {
    w.key("parameters").begin_array();
    for (const StatementParameter& parameter : parameters) parameter.write_json(w);
    w.end_array();
  }
  if (!query_tags.empty()) {
    w.key("query_tags").begin_array();
    for (const QueryTag& tag : query_tags) tag.write_json(w);
    w.end_array();
  }
  w.end_object();
  return w.take();
}

}  // namespace types::sea
