// Fatal errors of the framework (a state type managed twice, a build the application cannot
// go on without): logged, handed to the installed hook (the crash reporter), then abort.
#pragma once

#include <functional>
#include <string_view>

namespace pelzan::framework {

[[noreturn]] void fatal(std::string_view message);

// Runs before the process aborts; nothing installed: the message goes to standard error.
using FatalHook = std::function<void(std::string_view message)>;
void set_fatal_hook(FatalHook hook);

}  // namespace pelzan::framework
