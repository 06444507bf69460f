// Single instance: the first process listens on a Unix socket in $XDG_RUNTIME_DIR; a later
// process that finds it there hands over its arguments and working directory and ends
// (during its build, before any window exists). The first process runs the callback on its
// loop thread. Only peers of the same user are heard.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.hpp"

namespace pelzan::framework {

class App;

struct SingleInstanceOptions {
  std::function<void(const App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // The socket's folder; empty: $XDG_RUNTIME_DIR, or a private folder in /tmp without it.
  std::filesystem::path socket_dir;
  // Runs in the later process after the hand-over; by default it ends the process (code 0).
  std::function<void()> on_handed_over;
};

class SingleInstance : public Plugin {
 public:
  std::string_view name() const override { return "single-instance"; }
  // The socket this process listens on (or handed over through).
  virtual std::filesystem::path socket_path() const = 0;
  // True when this process is the first one and listens.
  virtual bool primary() const = 0;
};

std::shared_ptr<SingleInstance> single_instance(SingleInstanceOptions options);

// "<dir>/<identifier>.instance.sock" with dir as in SingleInstanceOptions::socket_dir.
std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view identifier,
                                                                       const std::filesystem::path& dir = {});

// The later process's side: connects, sends the arguments and the working directory, waits
// for the acknowledgement. Fails when nobody listens there.
std::expected<void, std::string> hand_over_to_instance(const std::filesystem::path& socket,
                                                       const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pelzan::framework
