#include "c_abi/error.hpp"

#include <algorithm>

namespace c_abi::error {

std::unique_ptr<char[]> to_cstring_lossy(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  std::ranges::replace_copy(text, copy.get(), '\0', '?');
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace c_abi::error
