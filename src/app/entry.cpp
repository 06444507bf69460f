#include "app/entry.hpp"

#include <cstdio>
#include <string_view>

namespace pelzan::app {

int run_main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view first = argv[1];
    if (first == "mcp" || first == "--mcp") {
      std::fputs("pelzan mcp error: tool server not available in this build\n", stderr);
      return 1;
    }
  }
  std::fputs("Pelzan startup refused: the desktop shell is not available in this build\n", stderr);
  return 1;
}

}  // namespace pelzan::app
