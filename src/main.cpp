// Pelzan: desktop voice dictation. Without arguments the desktop application; with `mcp` or
// `--mcp` as the first argument a headless tool server on standard input and output.
#include <cstdio>
#include <string>
#include <vector>

#include "app/crash_report.hpp"
#include "app/entry.hpp"
#include "dispatch/dispatcher.hpp"
#include "framework/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto options = pelzan::app::default_run_options();
  const auto command_line = pelzan::app::parse_command_line(args);
  if (!command_line.tool_server) {
    pelzan::app::install_crash_reporter();
    auto dispatcher = pelzan::dispatch::Dispatcher::create();
    if (!dispatcher) {
      std::fprintf(stderr, "Pelzan startup refused: %s\n", dispatcher.error().c_str());
      return 1;
    }
    options.configure = [d = *dispatcher](pelzan::framework::Builder& builder) {
      builder.invoke_handler(pelzan::dispatch::make_invoke_handler(d));
    };
  }
  return pelzan::app::run_main(args, options);
}
