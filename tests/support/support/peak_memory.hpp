// The process's resident memory as the kernel counts it: the current size, the peak since the
// last reset, and the reset itself (Linux: writing 5 to /proc/self/clear_refs).
#pragma once

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/sanitizers.hpp"

namespace pelzan::testsupport {

// A "VmRSS" or "VmHWM" line of /proc/self/status, in bytes.
inline std::optional<std::uint64_t> proc_status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + ":")) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> resident_bytes() { return proc_status_bytes("VmRSS"); }
inline std::optional<std::uint64_t> peak_resident_bytes() { return proc_status_bytes("VmHWM"); }

// Returns freed memory to the system and starts a new peak at the current size; false when the
// kernel refused.
inline bool reset_peak_resident() {
  malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Whether this program counts memory as the program does (the sanitizer keeps freed memory).
inline bool memory_measurable() { return !under_address_sanitizer(); }

}  // namespace pelzan::testsupport
