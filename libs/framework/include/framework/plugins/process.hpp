// The process plugin: `plugin:process|restart` restarts the program with its arguments,
// `plugin:process|exit` {code} asks to exit with the code.
#pragma once

#include <memory>

#include "framework/plugin.hpp"

namespace pelzan::framework {

std::shared_ptr<Plugin> process_plugin();

}  // namespace pelzan::framework
