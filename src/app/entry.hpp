// Process entry: chooses between the desktop application and the tool-server mode.
#pragma once

namespace pelzan::app {

// Runs the program for the given command line and answers the process exit code.
int run_main(int argc, char** argv);

}  // namespace pelzan::app
