// Process entry: chooses between the desktop application and the tool-server mode, runs the
// start-up sequence and hands the application to the framework's loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace pelzan::framework {
class Backend;
class Builder;
class Plugin;
}

namespace pelzan::app {

struct CommandLine {
  bool tool_server = false;  // first argument after the program path is "mcp" or "--mcp"
  bool autostart = false;    // any argument (the program path included) is "--autostart"
};
CommandLine parse_command_line(const std::vector<std::string>& args);

struct RunOptions {
  // The stdio tool server's loop; its error text ends the process with code 1.
  std::function<std::expected<void, std::string>()> tool_server;
  // The framework back end of the window mode.
  std::function<std::shared_ptr<framework::Backend>()> backend;
  ShellHooks hooks;
  // The key-hook plugin, registered right after the global-shortcut plugin (nothing: none).
  std::function<std::shared_ptr<framework::Plugin>()> keyhook;
  // The dialog plugin (nothing: the framework's own). The program's wraps it so that every
  // path the user picks is granted to the pages.
  std::function<std::shared_ptr<framework::Plugin>()> dialogs;
  // Runs once the managed states are registered and before the setup routine: installs what
  // the shell does not own (the command dispatcher, further plugins).
  std::function<void(framework::Builder&)> configure;
  // What the process found before its log was set up (the set-up of the back end runs first):
  // written as warnings of the "pelzan" target as soon as the log is.
  std::vector<std::string> startup_warnings;
};

// The options of the real program.
RunOptions default_run_options();

// The back end for this process: headless (the default of this library; the program's own
// options choose GTK when a display is present).
std::shared_ptr<framework::Backend> choose_backend();

// Runs the program for the given command line and answers the process exit code.
int run_main(const std::vector<std::string>& args, const RunOptions& options);
int run_main(int argc, char** argv);

}  // namespace pelzan::app
