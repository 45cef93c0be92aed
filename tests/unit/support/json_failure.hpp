#pragma once
// The message of a typed JSON read that fails, for tables of bad documents.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/json/reader.hpp"

namespace test_support {

// The InvalidArgument message of reading `text` as a T; "<no failure>" when it reads.
template <typename T>
std::string json_failure(std::string_view text) {
  auto result = util::json::read<T>(text);
  if (result) return "<no failure>";
  EXPECT_EQ(result.error().code, kernel_error::ErrorCode::InvalidArgument);
  return result.error().message_text;
}

}  // namespace test_support
