// Collects the records of one named logger while a test runs.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/log_settings.hpp"

namespace pelzan::testsupport {

class LogCapture {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  explicit LogCapture(std::string_view target) : logger_(config::log_target(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard g(sink_->lines_mutex);
    return sink_->lines;
  }
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& [l, text] : lines())
      if (l == level) out.push_back(text);
    return out;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    auto m = messages(level);
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  bool contains(const std::string& part) const {
    for (const auto& [l, text] : lines())
      if (text.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard g(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard g(lines_mutex);
      lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace pelzan::testsupport
