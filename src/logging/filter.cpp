/*
 * Turns a comma-separated directive list into a list of (target, verbosity) pairs, then answers
 * which levels pass for a given target. Parsing trims each item, reads an optional "target=" part
 * and a case-insensitive level name, and either skips or rejects bad items depending on
 * strictness. Queries pick the covering directive with the longest target.
 */
#include "logging/filter.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace logging {
namespace {

// "off" gives 0, each other level name its Level value 1 to 5, anything else nullopt.
std::optional<std::uint8_t> parse_verbosity(std::string_view name) {
  using util::text::equals_ignore_ascii_case;
  if (equals_ignore_ascii_case(name, "off")) return 0;
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (equals_ignore_ascii_case(name, level_name(level))) return static_cast<std::uint8_t>(level);
  }
  return std::nullopt;
}

// "a::b" covers "a::b" and "a::b::c" but not "a::bc"; the empty target covers all.
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The match must end at the target's end or at a "::", so "a::b" against "a::bc" leaves "c" and
  // fails.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text, bool strict) {
  Filter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = util::text::trim_unicode(text.substr(0, comma));
    if (!item.empty()) {
      std::string_view target;
      std::string_view level = item;
      if (std::size_t eq = item.find('='); eq != std::string_view::npos) {
        target = util::text::trim_unicode(item.substr(0, eq));
        level = util::text::trim_unicode(item.substr(eq + 1));
      }
      auto verbosity = parse_verbosity(level);
      // An item with '=' needs a non-empty target, so "=debug" is rejected rather than read as a
      // bare level.
      bool valid = verbosity && (item.find('=') == std::string_view::npos || !target.empty());
      if (!valid) {
        if (strict) return std::nullopt;
      } else {
        // A repeated target overwrites the earlier verbosity in place: "a=info,a=off" leaves one
        // directive for "a" at 0.
        auto same = std::ranges::find(filter.directives_, target, &Directive::target);
        if (same != filter.directives_.end()) {
          same->verbosity = *verbosity;
        } else {
          filter.directives_.push_back({std::string(target), *verbosity});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (strict && filter.empty()) return std::nullopt;
  return filter;
}

// A non-strict parse never returns nullopt, so the dereference always has a value.
Filter Filter::parse_lossy(std::string_view directives) { return *parse(directives, false); }

std::optional<Filter> Filter::parse_strict(std::string_view directives) { return parse(directives, true); }

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // The longest covering target wins: with "a=debug,a::b=off", target "a::b::c" is decided by
    // "a::b" and nothing passes.
    if (covers(directive.target, target) && (!best || directive.target.size() > best->target.size())) {
      best = &directive;
    }
  }
  // With no covering directive, such as when there is no bare level, nothing passes.
  return best && static_cast<std::uint8_t>(level) <= best->verbosity;
}

std::optional<Level> Filter::max_level() const {
  std::uint8_t most = 0;
  for (const auto& directive : directives_) most = std::max(most, directive.verbosity);
  if (most == 0) return std::nullopt;
  return static_cast<Level>(most);
}

}  // namespace logging
