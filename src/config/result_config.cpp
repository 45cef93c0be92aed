/*
 * Maps text keys and values onto `ResultConfig` fields. `apply_client_conf` resolves the key,
 * picks a boolean or count field and parses the value, and it writes only after parsing succeeds.
 * `apply_client_result_overrides` takes recognised keys out of the session settings and feeds each
 * one through `apply_client_conf`, turning failures into warnings.
 */
#include "config/result_config.hpp"

#include <limits>

#include "logging/log.hpp"
#include "util/text.hpp"

namespace config {

namespace {

// Lists every name in NAMES order, giving text like ["morvelkast_enabled",
// "morvelkast_link_prefetch_window", ...] for the unknown-key error.
std::string quoted_key_list() {
  std::string list = "[";
  for (std::size_t i = 0; i < ClientConfKey::NAMES.size(); ++i) {
    if (i > 0) list += ", ";
    list += '"';
    list += ClientConfKey::NAMES[i];
    list += '"';
  }
  list += ']';
  return list;
}

// " TRUE " trims and lowers to "true"; "1" and "yes" give none.
std::optional<bool> parse_bool(std::string_view value) {
  auto word = util::text::to_ascii_lower(util::text::trim_unicode(value));
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

// A decimal integer in 1..2^64-1 with an optional leading '+'.
std::optional<std::uint64_t> parse_positive_integer(std::string_view value) {
  auto digits = util::text::trim_unicode(value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that number*10+digit stays within the maximum. With number
    // 1844674407370955161, digit 5 passes because (max-5)/10 equals number, and the result is the
    // maximum. Digit 6 fails because (max-6)/10 is 1844674407370955160.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  // "0", "+0" and "000" are rejected, as are "+" alone (empty after the sign) and "-5" ('-' is not
  // a digit).
  if (number == 0) return std::nullopt;
  return number;
}

}  // namespace

// The loop index is cast to Value, which relies on NAMES being ordered like the enum.
std::optional<ClientConfKey> ClientConfKey::parse(std::string_view key) {
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (util::text::equals_ignore_ascii_case(key, NAMES[i]))
      return ClientConfKey{static_cast<Value>(i)};
  }
  return std::nullopt;
}

Status ResultConfig::apply_client_conf(std::string_view key_text, std::string_view value) {
  auto key = ClientConfKey::parse(key_text);
  if (!key) {
    return Err(kernel_error::Error::invalid_argument().format(
        "unknown client conf key {}; recognised client-side result knobs are {}. (Server session "
        "confs like ANSI_MODE / TIMEZONE go through session_conf, not here.)",
        util::text::debug_quote(key_text), quoted_key_list()));
  }

  // Exactly one of the two pointers is set, because the switch covers all six keys.
  bool* flag = nullptr;
  std::size_t* count = nullptr;
  switch (key->value) {
    case ClientConfKey::MorvelkastEnabled: flag = &morvelkast_enabled; break;
    case ClientConfKey::ComplexTypesAsJson: flag = &complex_types_as_json; break;
    case ClientConfKey::IntervalsAsString: flag = &intervals_as_string; break;
    case ClientConfKey::MorvelkastLinkPrefetchWindow: count = &link_prefetch_window; break;
    case ClientConfKey::MorvelkastMaxChunksInMemory: count = &max_chunks_in_memory; break;
    case ClientConfKey::InlineMaxChunksInMemory: count = &inline_max_chunks_in_memory; break;
  }

  // Booleans return here, so `count` is non-null on the integer path.
  if (flag != nullptr) {
    auto parsed = parse_bool(value);
    if (!parsed) {
      return Err(kernel_error::Error::invalid_argument().format(
          "client conf '{}' expects \"true\" or \"false\", got {}", key->name(),
          util::text::debug_quote(value)));
    }
    *flag = *parsed;
    return {};
  }

  // Guarantees that assigning the parsed 64-bit value to size_t loses nothing.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  auto parsed = parse_positive_integer(value);
  if (!parsed) {
    return Err(kernel_error::Error::invalid_argument().format(
        "client conf '{}' expects a positive integer, got {}", key->name(),
        util::text::debug_quote(value)));
  }
  std::size_t number = *parsed;
  // Only this count is clamped: "1000" becomes 256 with a warning and no error. The other counts
  // take any positive value.
  if (key->value == ClientConfKey::MorvelkastMaxChunksInMemory &&
      number > MAX_CHUNKS_IN_MEMORY_CEILING) {
    logging::warn(
        "clamping morvelkast_max_chunks_in_memory to the ceiling (peak RSS scales with this knob)",
        {{"requested", number}, {"ceiling", MAX_CHUNKS_IN_MEMORY_CEILING}});
    number = MAX_CHUNKS_IN_MEMORY_CEILING;
  }
  *count = number;
  return {};
}

void apply_client_result_overrides(SessionConf& session_conf, ResultConfig& result) {
  // The map iterates in ascending byte order, the order in which knobs apply.
  for (auto it = session_conf.begin(); it != session_conf.end();) {
    if (!ClientConfKey::parse(it->first)) {
      ++it;
      continue;
    }
    // `it++` moves the loop iterator past the node before `extract` removes it, keeping the
    // iterator valid. The key leaves the map even when its value turns out invalid.
    auto entry = session_conf.extract(it++);
    // A failed apply leaves the record unchanged. "MORVELKAST_ENABLED" sorts before
    // "morvelkast_enabled", so the lower-case spelling is applied last and wins.
    if (auto applied = result.apply_client_conf(entry.key(), entry.mapped()); !applied) {
      logging::warn("ignoring invalid client-side result knob in session_conf; keeping current value",
                    {{"key", entry.key()},
                     {"value", entry.mapped()},
                     {"error", applied.error().to_string()}});
    }
  }
}

}  // namespace config
