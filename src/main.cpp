// Pelzan: desktop voice dictation. Without arguments the desktop application; with `mcp` or
// `--mcp` as the first argument a headless tool server on standard input and output.
#include <string>
#include <vector>

#include "app/program.hpp"

int main(int argc, char** argv) { return pelzan::app::run_program(std::vector<std::string>(argv, argv + argc)); }
