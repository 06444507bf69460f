// Where tests find the source tree, its test data, the build folder and the programs the build
// made for them. The absolute paths are compiled into one small generated source of the build
// folder (the pelzan_test_paths library), never into a test's own objects: those then do not
// depend on where the tree was cloned, and the compiler cache serves every clone. The build
// force-includes this header into every test source (through the tests' precompiled header, or
// pelzan_use_test_paths).
#pragma once

#include <string>

#include "support/json_printer.hpp"

namespace pelzan::testsupport {

const char* source_dir();
const char* test_data_dir();  // tests/data of the source tree
const char* binary_dir();

// A file of the build folder, given relative to it: the form in which the build hands a test
// the programs it starts (PELZAN_PROGRAM, the helper programs).
std::string in_build(const char* relative);

}  // namespace pelzan::testsupport

#define PELZAN_SOURCE_DIR (::pelzan::testsupport::source_dir())
#define PELZAN_TEST_DATA_DIR (::pelzan::testsupport::test_data_dir())
#define PELZAN_BINARY_DIR (::pelzan::testsupport::binary_dir())
