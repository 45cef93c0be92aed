/*
 * Validates the text arguments of the catalog calls and wraps them as views. An Identifier must
 * pass five tests in turn and a LIKE pattern three, and each failure is an invalid-argument error
 * naming the first rule broken. The optional forms keep an absent text apart from an empty one,
 * and exact_catalog_and_pattern turns an empty exact catalog into the empty pattern.
 */
#include "metadata_v0/arguments.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace metadata_v0 {

namespace {

kernel_error::Error invalid(std::string message) {
  return kernel_error::Error::invalid_argument().message(message);
}

// Blank means nothing is left once trim_unicode has removed the white space at both ends.
bool all_white_space(std::string_view text) { return util::text::trim_unicode(text).empty(); }

}  // namespace

Result<Identifier> Identifier::new_(std::string_view text) {
  if (text.empty()) return Err(invalid("identifier must not be empty"));
  if (all_white_space(text)) return Err(invalid("identifier must not be all whitespace"));
  // The limit counts bytes, not characters, so a 256-byte text fails even when it holds fewer
  // characters.
  if (text.size() > MAX_ARGUMENT_BYTES) {
    return Err(invalid(fmt::format("identifier exceeds {}-byte limit ({} bytes)", MAX_ARGUMENT_BYTES, text.size())));
  }
  if (text.find('\0') != std::string_view::npos) return Err(invalid("identifier must not contain a NUL byte"));
  if (text.find('`') != std::string_view::npos) {
    return Err(invalid("identifier must not contain a backtick character"));
  }
  return Identifier(text);
}

Result<std::optional<Identifier>> Identifier::from_opt(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  KERNEL_ASSIGN_OR_RETURN(auto value, new_(*text));
  return value;
}

Result<LikePattern> LikePattern::new_(std::string_view text) {
  // Empty is accepted before the blank test, which an empty text would otherwise fail because it
  // trims to nothing.
  if (text.empty()) return LikePattern(text);
  if (all_white_space(text)) {
    return Err(invalid("LIKE pattern must not be all whitespace (pass None for \"match all\")"));
  }
  if (text.size() > MAX_ARGUMENT_BYTES) {
    return Err(invalid(fmt::format("LIKE pattern exceeds {}-byte limit ({} bytes)", MAX_ARGUMENT_BYTES, text.size())));
  }
  if (text.find('\0') != std::string_view::npos) return Err(invalid("LIKE pattern must not contain a NUL byte"));
  return LikePattern(text);
}

Result<std::optional<LikePattern>> LikePattern::from_opt(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  KERNEL_ASSIGN_OR_RETURN(auto value, new_(*text));
  return value;
}

Result<std::pair<std::optional<Identifier>, std::optional<LikePattern>>> exact_catalog_and_pattern(
    std::optional<std::string_view> catalog, std::optional<std::string_view> pattern) {
  // The pattern is not validated on this path, so an invalid pattern goes unreported when the
  // catalog is empty.
  if (catalog && catalog->empty()) {
    KERNEL_ASSIGN_OR_RETURN(auto nothing, LikePattern::new_(""));
    return std::pair{std::optional<Identifier>(), std::optional(nothing)};
  }
  KERNEL_ASSIGN_OR_RETURN(auto exact, Identifier::from_opt(catalog));
  KERNEL_ASSIGN_OR_RETURN(auto like, LikePattern::from_opt(pattern));
  return std::pair{exact, like};
}

}  // namespace metadata_v0
