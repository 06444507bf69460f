// A private HOME whose .local/bin (the first folder of the agent's search path) holds small
// fake coding-agent tools written by the test, PATH limited to the system folders, and
// repository folders outside the temporary folders (which the agent never offers).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "support/env.hpp"

namespace pelzan::agent::testing {

namespace fs = std::filesystem;
using testsupport::EnvVar;
using testsupport::read_file;
using testsupport::write_file;

// A folder outside the temporary folders, whose path none of the agent's rules refuses,
// removed with the object. The build folder cannot serve (a clone may live under /tmp): it is
// made in the first of the shared-memory folder, the user's runtime folder and the build
// folder that is such a folder and takes one. `path()` is empty when none does; `why()` then
// says why, for the test's skip.
class OutsideTempDir {
 public:
  OutsideTempDir() {
    std::vector<fs::path> bases{"/dev/shm"};
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) bases.emplace_back(run);
    bases.emplace_back(PELZAN_BINARY_DIR);
    for (const fs::path& base : bases) {
      std::error_code ec;
      const fs::path real = fs::canonical(base, ec);
      if (ec || !outside_temp(real.string())) {
        why_ += " " + base.string() + " (" + (ec ? ec.message() : std::string("a temporary folder")) + ");";
        continue;
      }
      std::string tmpl = (real / "pelzan-agent-repos-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        why_ += " " + base.string() + " (" + std::strerror(errno) + ");";
        continue;
      }
      path_ = tmpl;
      return;
    }
  }
  ~OutsideTempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string why() const { return "no folder outside the temporary folders takes a test folder:" + why_; }
  fs::path make(const std::string& rel) const {
    fs::create_directories(path_ / rel);
    return path_ / rel;
  }

 private:
  // Clear of what the agent refuses as a repository: the temporary folders and the names of
  // trash and cache folders.
  static bool outside_temp(std::string path) {
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* bad : {"/tmp", "/var/folders/", "codexbar", "claudeprobe", "/.trash", "/library/caches"})
      if (path.find(bad) != std::string::npos) return false;
    return true;
  }

  fs::path path_;
  std::string why_;
};

class FakeToolsTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("agent");
  fs::path home_ = root_ / "home";
  EnvVar home_env_{"HOME", home_.string()};
  EnvVar path_env_{"PATH", std::string("/usr/bin:/bin")};
  EnvVar xdg_env_{"XDG_DATA_HOME", (root_ / "data").string()};

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path bin() const { return home_ / ".local" / "bin"; }

  // A `#!/bin/sh` script of this name in `dir` (the fake tool folder by default), mode 0755.
  fs::path tool(const std::string& name, const std::string& body, std::optional<fs::path> dir = std::nullopt) {
    const fs::path p = (dir ? *dir : bin()) / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms(0755));
    return p;
  }

  // A tool that records its arguments (one a line), working folder and PATH under root_/name.*
  // and then runs `then`.
  fs::path recording_tool(const std::string& name, const std::string& then = "") {
    const std::string rec = (root_ / name).string();
    return tool(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec + ".argv'\npwd > '" + rec +
                          ".cwd'\nprintf '%s' \"$PATH\" > '" + rec + ".path'\n" + then);
  }

  // Whether a real tool of this name sits in one of the fixed system folders of the search
  // path (the tests of a missing tool cannot run then).
  static bool real_tool_present(const std::string& name) {
    for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
      if (fs::exists(fs::path(d) / name)) return true;
    return false;
  }
};

// Runs `work` on a thread and moves the fake clock on in 25 ms steps while it waits on it, once
// `ready` answers true (the real child processes have got as far as the test needs: virtual
// time must not outrun them); answers the result and how much virtual time passed.
template <class F>
auto drive_virtual_time(core::FakeClock& clock, F work, std::function<bool()> ready = [] { return true; },
                        std::chrono::milliseconds cap = std::chrono::seconds(30)) {
  auto future = std::async(std::launch::async, std::move(work));
  std::chrono::milliseconds passed{0};
  while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready && passed < cap) {
    if (clock.waiters() > 0 && ready()) {
      clock.advance(std::chrono::milliseconds(25));
      passed += std::chrono::milliseconds(25);
    }
  }
  return std::make_pair(future.get(), passed);
}

}  // namespace pelzan::agent::testing
