// Whether this test program runs under AddressSanitizer. The tests' own sources compile the same
// way in the normal and the sanitizer builds (only the code under test carries the sanitizers'
// checks), so the question is answered when the program runs: by whether the sanitizer's runtime
// was linked in, which every program of the sanitizer build is.
#pragma once

extern "C" void __asan_init() __attribute__((weak));

namespace pelzan::testsupport {

inline bool under_address_sanitizer() { return &::__asan_init != nullptr; }

}  // namespace pelzan::testsupport
