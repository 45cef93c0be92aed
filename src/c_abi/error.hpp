#pragma once
// Error and text helpers of the C interface.
#include <memory>
#include <string_view>

namespace c_abi::error {

// An owned NUL-terminated copy of `text`; every NUL inside the text becomes '?'
// so that the whole text survives in C.
std::unique_ptr<char[]> to_cstring_lossy(std::string_view text);

}  // namespace c_abi::error
