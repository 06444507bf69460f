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

}  // namespace pelzan::twin
