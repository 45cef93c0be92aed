#pragma once
// Making the folders the kernel keeps its files in.
#include <filesystem>
#include <system_error>

namespace util::directory {

// Makes `path` and every missing folder above it. Each folder made gets mode
// 0700 whatever the file-creation mask; a folder that exists is left as it is.
// The system's error when one cannot be made (ENOTDIR when something other
// than a folder is in the way).
std::error_code make_private(const std::filesystem::path& path);

}  // namespace util::directory
