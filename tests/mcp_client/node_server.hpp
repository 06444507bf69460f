// A test server run under node for one test (a script of tests/tools, or a package's own
// launcher): it prints "PORT <n>" once it accepts connections on 127.0.0.1 and ends when the
// test drops it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/x_session.hpp"

namespace pelzan::mcp::testing {

class NodeServer {
 public:
  // A script of tests/tools.
  explicit NodeServer(const std::string& script_name)
      : NodeServer({std::string(PELZAN_SOURCE_DIR) + "/tests/tools/" + script_name}, {}, script_name, true) {}

  // node with these arguments and environment overrides; it prints "PORT <n>" on a line of
  // its own (other lines may come first). `quits_on_eof`: it ends when its input closes.
  NodeServer(const std::vector<std::string>& node_args, const std::vector<std::string>& env, const std::string& name,
             bool quits_on_eof) {
    log_path_ = ::testing::TempDir() + "/" + name + ".log";
    std::vector<std::string> argv{"node"};
    argv.insert(argv.end(), node_args.begin(), node_args.end());
    auto child = platform::testing::Child::spawn(argv, env, log_path_);
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    child_->quits_on_eof(quits_on_eof);
    std::string out;
    std::size_t line_start = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t end = out.find('\n', line_start);
      if (end != std::string::npos) {
        if (out.compare(line_start, 5, "PORT ") == 0) {
          port_ = std::stoi(out.substr(line_start + 5, end - line_start - 5));
          return;
        }
        line_start = end + 1;
        continue;
      }
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    error_ = name + " did not start: " + out;
  }

  const std::string& error() const { return error_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base() + "/mcp"; }

 private:
  std::string log_path_;
  std::unique_ptr<platform::testing::Child> child_;
  std::string error_;
  int port_ = 0;
};

}  // namespace pelzan::mcp::testing
