#pragma once
// Bodies of the two SEA calls that carry JSON: opening a session and
// executing a statement. Written compactly, keys in fixed order, absent
// members and empty lists or maps left out.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/sea/statement_status.hpp"
#include "util/json/writer.hpp"

namespace types::sea {

// Every session is opened "FAST".
enum class SessionExecutionMode : std::uint8_t { Fast };

std::string_view execution_mode_wire_text(SessionExecutionMode mode);

struct CreateSessionRequest {
  std::string warehouse_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::unordered_map<std::string, std::string> session_confs;  // written in the map's own order
  SessionExecutionMode execution_mode = SessionExecutionMode::Fast;

  std::string to_json() const;
};

struct StatementParameter {
  std::optional<std::string> name;
  std::optional<std::int32_t> ordinal;  // counted from 1
  std::string type;
  std::optional<std::string> value;  // absent is SQL NULL, written as null

  void write_json(util::json::Writer& writer) const;
};

struct QueryTag {
  std::string key;
  std::optional<std::string> value;

  void write_json(util::json::Writer& writer) const;
};

struct ExecuteStatementRequest {
  std::string warehouse_id;
  std::string statement;
  std::optional<std::string> session_id;
  std::optional<SessionVersion> session_version;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string disposition;  // "INLINE" or "INLINE_OR_EXTERNAL_LINKS"
  std::string format;       // "ARROW_STREAM"
  std::optional<std::string> wait_timeout;
  std::optional<std::string> on_wait_timeout;
  std::optional<std::int64_t> row_limit;
  std::optional<std::string> result_compression;
  std::vector<StatementParameter> parameters;
  std::vector<QueryTag> query_tags;

  std::string to_json() const;
};

}  // namespace types::sea
