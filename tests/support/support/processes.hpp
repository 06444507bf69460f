// The processes a program started and what they hold: the WebKit web processes among a
// program's descendants (oldest first), and the figures of /proc/PID/smaps_rollup.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::testsupport {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string comm;
  unsigned long long started = 0;  // clock ticks after boot
};

// Every process /proc lists now.
inline std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    ProcessEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 20) continue;
    p.parent = static_cast<pid_t>(std::stol(fields[1]));
    p.started = std::stoull(fields[19]);
    all.push_back(std::move(p));
  }
  return all;
}

// The WebKit web processes among the descendants of `program`, the oldest first.
inline std::vector<pid_t> web_processes_of(pid_t program) {
  const auto all = list_processes();
  const auto descends = [&](pid_t pid) {
    for (int hops = 0; hops < 8 && pid > 1; ++hops) {
      const auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
      if (it == all.end()) return false;
      if (it->parent == program) return true;
      pid = it->parent;
    }
    return false;
  };
  std::vector<ProcessEntry> web;
  for (const auto& p : all)
    if (p.comm.starts_with("WebKitWebProces") && descends(p.pid)) web.push_back(p);
  std::sort(web.begin(), web.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.started < b.started; });
  std::vector<pid_t> out;
  for (const auto& p : web) out.push_back(p.pid);
  return out;
}

// One figure of /proc/PID/smaps_rollup in kB ("Pss", "Anonymous"); -1 when unreadable.
inline long smaps_rollup_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace pelzan::testsupport
