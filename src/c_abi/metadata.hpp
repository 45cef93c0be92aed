#pragma once
// Argument readers of the C metadata calls. NULL and blank texts (empty or
// only white space) are absent; others are validated as given, untrimmed.
// `keep` holds the copied texts the validated views point into.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata_v0/arguments.hpp"
#include "util/result.hpp"

namespace c_abi::metadata {

using Kept = std::deque<std::string>;

Result<std::optional<metadata_v0::Identifier>> opt_ident(const char* text, std::string_view name, Kept& keep);
Result<std::optional<metadata_v0::LikePattern>> opt_pattern(const char* text, std::string_view name, Kept& keep);
// NULL fails with "{name} must not be null"; a blank text reaches the identifier's checks.
Result<metadata_v0::Identifier> req_ident(const char* text, std::string_view name, Kept& keep);

// Split at ',', pieces trimmed, empty ones dropped; none left: absent.
std::optional<std::vector<std::string>> split_table_types_csv(std::string_view text);

}  // namespace c_abi::metadata
