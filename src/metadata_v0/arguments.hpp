#pragma once
// The validated text arguments of the catalog calls: exact names and
// ODBC/JDBC LIKE patterns. Both are views of the caller's text, unchanged
// (white space is tested, never trimmed), valid while the call runs.
#include <optional>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace metadata_v0 {

inline constexpr std::size_t MAX_ARGUMENT_BYTES = 255;

// Not empty, not only white space, at most 255 bytes, no NUL, no backtick.
class Identifier {
 public:
  static Result<Identifier> new_(std::string_view text);
  // Absent stays absent; a present text must pass new_.
  static Result<std::optional<Identifier>> from_opt(std::optional<std::string_view> text);

  std::string_view text() const { return text_; }

 private:
  explicit Identifier(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// Not only white space, at most 255 bytes, no NUL. Empty means "match
// nothing" where the call honours it.
class LikePattern {
 public:
  static Result<LikePattern> new_(std::string_view text);
  // Absent stays absent; a present empty text is the empty pattern.
  static Result<std::optional<LikePattern>> from_opt(std::optional<std::string_view> text);

  std::string_view text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  explicit LikePattern(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// An exact catalog whose empty value means "match nothing": an empty catalog
// gives (no catalog, the empty pattern) without looking at the pattern.
Result<std::pair<std::optional<Identifier>, std::optional<LikePattern>>> exact_catalog_and_pattern(
    std::optional<std::string_view> catalog, std::optional<std::string_view> pattern);

// The text of an optional argument.
template <typename T>
std::optional<std::string_view> text_of(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return value->text();
}

}  // namespace metadata_v0
