// Helpers shared by the digital twin's own files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pelzan::twin {

// "Permission denied (os error 13)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// `path` with its extension replaced ("a.json" → "a.json.tmp" for "json.tmp"; one is added
// when it has none).
std::filesystem::path with_extension_replaced(const std::filesystem::path& path, std::string_view extension);

}  // namespace pelzan::twin
