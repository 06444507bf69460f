// Collects the log lines of named targets while a test runs.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/log_settings.hpp"

namespace pelzan::delivery::testing {

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard l(this->mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<CaptureSink>()) {
    for (auto& t : targets) {
      auto logger = config::log_target(t);
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
      loggers_.push_back(logger);
    }
  }
  ~LogCapture() {
    for (auto& l : loggers_) {
      auto& sinks = l->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  std::vector<LogLine> lines() { return sink_->lines(); }
  std::size_t count(const std::string& text) {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text; }));
  }
  bool any_contains(const std::string& part, spdlog::level::level_enum at_least = spdlog::level::trace) {
    for (auto& l : lines())
      if (l.level >= at_least && l.text.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace pelzan::delivery::testing
