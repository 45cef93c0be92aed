#pragma once
// Client-side result settings, which may also arrive as text keys (through
// the C configuration handle or inside a session's server settings).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace config {

// Server session settings, text to text. Iteration is in ascending byte order.
using SessionConf = std::map<std::string, std::string>;

// The text keys of the client-side result settings.
struct ClientConfKey {
  enum Value : std::uint8_t {
    MorvelkastEnabled,
    MorvelkastLinkPrefetchWindow,
    MorvelkastMaxChunksInMemory,
    InlineMaxChunksInMemory,
    ComplexTypesAsJson,
    IntervalsAsString,
  };

  // Canonical names, indexed by Value.
  static constexpr std::array<std::string_view, 6> NAMES = {
      "morvelkast_enabled",
      "morvelkast_link_prefetch_window",
      "morvelkast_max_chunks_in_memory",
      "inline_max_chunks_in_memory",
      "complex_types_as_json",
      "intervals_as_string",
  };

  // The key whose name equals `key` with ASCII letters compared without
  // regard to case; nothing is trimmed.
  static std::optional<ClientConfKey> parse(std::string_view key);

  std::string_view name() const { return NAMES[value]; }

  bool operator==(const ClientConfKey&) const = default;

  Value value{};
};

// Ceiling of `max_chunks_in_memory` when set from text: peak memory grows with it.
inline constexpr std::size_t MAX_CHUNKS_IN_MEMORY_CEILING = 256;

struct ResultConfig {
  // External-link download pipeline bounds.
  std::size_t link_prefetch_window = 10;
  std::size_t max_chunks_in_memory = 16;
  // Bound of the inline streaming reader.
  std::size_t inline_max_chunks_in_memory = 4;
  // Ask for external links ("INLINE_OR_EXTERNAL_LINKS") rather than inline results only.
  bool morvelkast_enabled = true;
  bool complex_types_as_json = false;
  bool intervals_as_string = false;

  // Sets the field named by `key` from its text form. Booleans take "true" or
  // "false" in any ASCII case; counts take a positive decimal integer with an
  // optional '+'; values are trimmed of Unicode white space. A chunk limit
  // above the ceiling is lowered to it with a warning. On failure
  // (InvalidArgument) the record is unchanged.
  Status apply_client_conf(std::string_view key, std::string_view value);

  bool operator==(const ResultConfig&) const = default;
};

// Removes every entry whose key ClientConfKey::parse recognises from
// `session_conf` and applies it to `result`, in ascending key order (so of two
// spellings of one key the later-sorting one wins). An invalid value is logged
// as a warning and skipped; it never fails.
void apply_client_result_overrides(SessionConf& session_conf, ResultConfig& result);

}  // namespace config
