// A test server written in JavaScript (tests/tools), run under node for one test: it prints
// "PORT <n>" once it accepts connections on 127.0.0.1 and ends when the test drops it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/testing/x_session.hpp"

namespace pelzan::mcp::testing {

class NodeServer {
 public:
  explicit NodeServer(const std::string& script_name) {
    const std::string script = std::string(PELZAN_SOURCE_DIR) + "/tests/tools/" + script_name;
    log_path_ = ::testing::TempDir() + "/" + script_name + ".log";
    auto child = platform::testing::Child::spawn({"node", script}, {}, log_path_);
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    child_->quits_on_eof(true);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.rfind("PORT ", 0) != 0) {
      error_ = script_name + " did not start: " + out;
      return;
    }
    port_ = std::stoi(out.substr(5));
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
