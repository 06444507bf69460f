// The X11 back end (target pelzan_platform_x11).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace pelzan::platform {

// Connects to `display` (empty: $DISPLAY). Needs the XInput 2.2, XTest and XFixes
// extensions; XRandR and X-Resource are used when present. The clipboard owner starts at
// once; input watches and key grabs start their threads when first asked.
std::expected<std::unique_ptr<Platform>, std::string> open_x11_platform(std::string_view display = {});

}  // namespace pelzan::platform
