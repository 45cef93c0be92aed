/*
 * Holds a statement's SQL text and bound parameters and turns query tags into one escaped text and
 * back. Parameters live in three separate containers (positional, named and raw wire form), and
 * sql() empties all three, so the SQL must be set before binding. Query tags are serialized into
 * statement_conf under QUERY_TAGS_KEY and read back by deserialize_query_tags and
 * unescape_query_tag.
 */
#include "statement/spec.hpp"

namespace statement::spec {

namespace {

using kernel_error::Error;

Error invalid(std::string_view message) { return Error::invalid_argument().message(message); }

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Example: key "a:b" with value "c,d" is written as "a\:b:c\,d".
    if (c == '\\' || c == ',' || c == ':') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

Status check_ordinal(std::uint64_t ordinal) {
  if (ordinal > MAX_ORDINAL)
    return Err(Error::invalid_argument().format("positional parameter ordinal {} exceeds the maximum of {}", ordinal,
                                                MAX_ORDINAL));
  return {};
}

StatementSpec& StatementSpec::sql(std::string text) {
  sql_text = std::move(text);
  // row_limit and statement_conf are kept.
  raw_params.clear();
  positional_params.clear();
  named_params.clear();
  return *this;
}

Status StatementSpec::param(std::uint64_t ordinal, TypedValue value) {
  if (ordinal == 0) return Err(invalid("positional parameter ordinal must be >= 1 (1-based)"));
  // Example: param(3, v) on an empty list resizes it to three, leaving ordinals 1 and 2 bound as
  // NULL; a lower ordinal later overwrites in place without shrinking.
  if (ordinal > positional_params.size()) positional_params.resize(ordinal, TypedValue{});
  positional_params[ordinal - 1] = std::move(value);
  return {};
}

Status StatementSpec::param_named(std::string name, TypedValue value) {
  if (name.empty()) return Err(invalid("named parameter name must not be empty"));
  named_params.insert_or_assign(std::move(name), std::move(value));
  return {};
}

StatementSpec& StatementSpec::param_raw(std::optional<std::string> name, std::string type_name,
                                        std::optional<std::string> value) {
  raw_params.push_back({std::move(name), std::nullopt, std::move(type_name), std::move(value)});
  return *this;
}

Status StatementSpec::query_tags(QueryTagMap tags) {
  // An empty map returns before the conflict check, so it succeeds even when query_tags is already
  // set.
  if (tags.empty()) return {};
  if (statement_conf.contains(std::string(QUERY_TAGS_KEY)))
    return Err(invalid("cannot supply both `queryTags` and `statementConf[\"query_tags\"]` \u2014 pick one"));
  statement_conf.emplace(std::string(QUERY_TAGS_KEY), serialize_query_tags(tags));
  return {};
}

std::string serialize_query_tags(const QueryTagMap& tags) {
  std::string out;
  bool first = true;
  // Entry order follows the unordered_map, so the same tags may serialize in different orders; a
  // key with no value is written without a colon.
  for (const auto& [key, value] : tags) {
    if (!first) out.push_back(',');
    first = false;
    append_escaped(out, key);
    if (value) {
      out.push_back(':');
      append_escaped(out, *value);
    }
  }
  return out;
}

QueryTagList deserialize_query_tags(std::string_view text) {
  // Pieces at unescaped commas, escapes kept.
  std::vector<std::string> pieces;
  std::string current;
  bool escaped = false;
  for (char c : text) {
    // An escape is copied through with its backslash so the second pass can tell an escaped colon
    // from the separator; a lone trailing backslash is kept.
    if (escaped) {
      current.push_back('\\');
      current.push_back(c);
      escaped = false;
    } else if (c == ',') {
      pieces.push_back(std::move(current));
      current.clear();
    } else if (c == '\\') {
      escaped = true;
    } else {
      current.push_back(c);
    }
  }
  if (escaped) current.push_back('\\');
  pieces.push_back(std::move(current));

  QueryTagList out;
  for (const std::string& piece : pieces) {
    // Empty pieces are skipped, so "a,,b" and a trailing comma add no entries; "k:" gives key k
    // with an empty, not absent, value.
    if (piece.empty()) continue;
    std::optional<std::size_t> colon;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '\\') {
        ++i;  // the escaped character is skipped
      } else if (piece[i] == ':') {
        colon = i;
        break;
      }
    }
    if (colon) {
      out.emplace_back(unescape_query_tag(std::string_view(piece).substr(0, *colon)),
                       unescape_query_tag(std::string_view(piece).substr(*colon + 1)));
    } else {
      out.emplace_back(unescape_query_tag(piece), std::nullopt);
    }
  }
  return out;
}

std::string unescape_query_tag(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 < text.size()) out.push_back(text[++i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace statement::spec
