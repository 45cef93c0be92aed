#pragma once
// Per-target level filters parsed from directive lists such as
// "selvandrix::sql::kernel=debug,other::crate=off,warn".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace logging {

class Filter {
 public:
  // A filter that passes nothing.
  Filter() = default;

  // Comma-separated directives: "target=level" or a bare level for every target.
  // Level names are case-insensitive and include "off". Directives that do not
  // parse are skipped; a later directive for the same target replaces an earlier one.
  static Filter parse_lossy(std::string_view directives);
  // As parse_lossy, but nullopt when any directive fails to parse or none is given.
  static std::optional<Filter> parse_strict(std::string_view directives);

  // The directive whose target is the longest prefix of `target` on whole
  // "::" segments decides; a bare level applies when none matches.
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; nullopt when all are off.
  std::optional<Level> max_level() const;
  bool empty() const { return directives_.empty(); }

 private:
  struct Directive {
    std::string target;       // empty for a bare level
    std::uint8_t verbosity;   // 0 = off, else the Level value
  };
  static std::optional<Filter> parse(std::string_view directives, bool strict);

  std::vector<Directive> directives_;
};

}  // namespace logging
