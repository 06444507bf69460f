// The real program's composition: which framework back end and desktop platform this process
// uses, and how the modules are joined to the shell (the command dispatcher, the key hook, the
// preferences store). src/main.cpp is only this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/entry.hpp"

namespace pelzan::platform {
class Platform;
}

namespace pelzan::app {

// "gtk" when a display is named in DISPLAY and PELZAN_BACKEND is not "headless"; else "headless".
std::string backend_choice();

// The desktop platform of the process (X11), opened once on first use; nothing without a
// display or when it cannot be opened (the reason is logged).
std::shared_ptr<platform::Platform> desktop_platform();

// The options of the real program; the error text when they cannot be made.
std::expected<RunOptions, std::string> program_run_options();

// The program: crash reporter, options, run. The desktop program's process ends in here once the
// application has ended, without destroying the statics that its remaining threads still use.
int run_program(const std::vector<std::string>& args);

}  // namespace pelzan::app
