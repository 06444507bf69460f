// The log records of the capture loop's targets, collected by one sink attached before any
// test runs; LogLines shows what was written since it was made and can wait for a line.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/log_settings.hpp"

namespace pelzan::audio::testing {

class LogHub {
 public:
  static LogHub& get() {
    static LogHub hub;
    return hub;
  }
  std::size_t mark() const {
    std::lock_guard g(sink_->mutex);
    return sink_->lines.size();
  }
  std::vector<std::string> since(std::size_t mark, std::string_view target) const {
    std::lock_guard g(sink_->mutex);
    std::vector<std::string> out;
    for (std::size_t i = mark; i < sink_->lines.size(); ++i)
      if (sink_->lines[i].first == target) out.push_back(sink_->lines[i].second);
    return out;
  }
  // Blocks (really) until the line was written after `mark`, at most `timeout`.
  bool wait(std::size_t mark, std::string_view target, std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock g(sink_->mutex);
    return sink_->cv.wait_for(g, timeout, [&] {
      for (std::size_t i = mark; i < sink_->lines.size(); ++i)
        if (sink_->lines[i].first == target && sink_->lines[i].second == text) return true;
      return false;
    });
  }

 private:
  LogHub() : sink_(std::make_shared<Sink>()) {
    for (const char* t : {"pelzan::audio::capture", "pelzan::audio::streaming"}) {
      auto l = config::log_target(t);
      l->sinks().push_back(sink_);
      l->set_level(spdlog::level::debug);
    }
  }
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard g(mutex);
      lines.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(msg.payload.data(), msg.payload.size()));
      cv.notify_all();
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

inline const bool kLogHubReady = (LogHub::get(), true);

class LogLines {
 public:
  explicit LogLines(std::string_view target) : target_(target), mark_(LogHub::get().mark()) {}
  std::vector<std::string> all() const { return LogHub::get().since(mark_, target_); }
  bool has(std::string_view text) const {
    auto lines = all();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool has_prefix(std::string_view prefix) const {
    for (const auto& l : all())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return LogHub::get().wait(mark_, target_, text, timeout);
  }

 private:
  std::string target_;
  std::size_t mark_;
};

}  // namespace pelzan::audio::testing
