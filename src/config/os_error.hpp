// The text of an errno value as the configuration's messages show it: "{strerror} (os error {n})".
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace pelzan::config {

inline std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace pelzan::config
