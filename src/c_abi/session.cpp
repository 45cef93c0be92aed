#include "c_abi/session.hpp"

#include "logging/log.hpp"
#include "util/text.hpp"

namespace c_abi::session {

namespace {

Result<std::string> copy_utf8(std::string_view text, std::string_view name) {
  if (!util::text::is_valid_utf8(text))
    return Err(kernel_error::Error::invalid_argument().format("{} is not valid UTF-8", name));
  return std::string(text);
}

}  // namespace

Result<std::optional<std::string>> optional_str(const char* text, std::string_view name) {
  if (text == nullptr) return std::nullopt;
  return copy_utf8(text, name);
}

Result<std::string> required_str(const char* text, std::string_view name) {
  if (text == nullptr)
    return Err(kernel_error::Error::invalid_argument().format("{} must not be null", name));
  return copy_utf8(text, name);
}

LogLevelChoice resolve_log_level(const char* level) {
  if (level == nullptr) return {};
  std::string_view text(level);
  if (!util::text::is_valid_utf8(text)) return {};
  if (util::text::equals_ignore_ascii_case(text, "off")) return {.off = true, .directive = std::nullopt};
  // Lower-casing ASCII is enough: level names are ASCII, so other letters never match one.
  return {.off = false, .directive = std::string(logging::KERNEL_TARGET) + "=" + util::text::to_ascii_lower(text)};
}

}  // namespace c_abi::session
