// Collects the records of named loggers while a test runs.
//
// A LogCapture attaches one sink to its targets for its lifetime. spdlog's list of sinks must
// not change while another thread logs to it, so a test whose code logs from threads of its own
// keeps one process-wide capture attached before main() runs (process_log_capture) and looks at it
// through LogLines, which see what was written after they were made.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/log_settings.hpp"

namespace pelzan::testsupport {

class LogCapture {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  // With `level`, the targets log at that level while the capture lives, and get their own
  // level back afterwards.
  explicit LogCapture(std::string_view target, std::optional<spdlog::level::level_enum> level = std::nullopt)
      : LogCapture({target}, level) {}
  explicit LogCapture(std::initializer_list<std::string_view> targets,
                      std::optional<spdlog::level::level_enum> level = std::nullopt)
      : sink_(std::make_shared<Sink>()) {
    for (std::string_view t : targets) {
      auto logger = config::log_target(t);
      attached_.push_back({logger, level ? std::optional(logger->level()) : std::nullopt});
      if (level) logger->set_level(*level);
      logger->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    for (auto& [logger, old_level] : attached_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      if (old_level) logger->set_level(*old_level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Level and text of every record, in order.
  std::vector<Line> lines() const {
    std::lock_guard g(sink_->mutex);
    std::vector<Line> out;
    for (const auto& r : sink_->records) out.emplace_back(r.level, r.text);
    return out;
  }
  // The texts of every record, in order.
  std::vector<std::string> texts() const {
    std::lock_guard g(sink_->mutex);
    std::vector<std::string> out;
    for (const auto& r : sink_->records) out.push_back(r.text);
    return out;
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
  // Records whose text is exactly `text`, at any level.
  std::size_t count(std::string_view text) const {
    auto all = texts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  bool contains(std::string_view part) const {
    for (const auto& text : texts())
      if (text.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard g(sink_->mutex);
    sink_->records.clear();
  }

  // The position after the last record so far.
  std::size_t mark() const {
    std::lock_guard g(sink_->mutex);
    return sink_->records.size();
  }
  // The texts that `target` wrote after `mark`.
  std::vector<std::string> since(std::size_t mark, std::string_view target) const {
    std::lock_guard g(sink_->mutex);
    std::vector<std::string> out;
    for (std::size_t i = mark; i < sink_->records.size(); ++i)
      if (sink_->records[i].target == target) out.push_back(sink_->records[i].text);
    return out;
  }
  // Blocks (really) until `target` wrote `text` after `mark`, at most `timeout`.
  bool wait(std::size_t mark, std::string_view target, std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock g(sink_->mutex);
    return sink_->cv.wait_for(g, timeout, [&] {
      for (std::size_t i = mark; i < sink_->records.size(); ++i)
        if (sink_->records[i].target == target && sink_->records[i].text == text) return true;
      return false;
    });
  }

 private:
  struct Record {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
  };
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<Record> records;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard g(mutex);
      records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                         std::string(msg.payload.data(), msg.payload.size())});
      cv.notify_all();
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  // Each target with the level to put back (only when the capture changed it).
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, std::optional<spdlog::level::level_enum>>> attached_;
};

// The lines one target wrote into a capture after the LogLines was made.
class LogLines {
 public:
  LogLines(const LogCapture& capture, std::string_view target)
      : capture_(&capture), target_(target), mark_(capture.mark()) {}

  std::vector<std::string> all() const { return capture_->since(mark_, target_); }
  bool has(std::string_view text) const {
    auto lines = all();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  std::size_t count(std::string_view text) const {
    auto lines = all();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
  bool has_prefix(std::string_view prefix) const {
    for (const auto& l : all())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  bool contains(std::string_view part) const {
    for (const auto& l : all())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return capture_->wait(mark_, target_, text, timeout);
  }

 private:
  const LogCapture* capture_;
  std::string target_;
  std::size_t mark_;
};

// A capture of `targets` that lives as long as the process and is never detached (threads of
// the code under test may still log while the process ends). Make it from a static initialiser
// so that it is attached before any test thread logs.
inline LogCapture& process_log_capture(std::initializer_list<std::string_view> targets,
                                       std::optional<spdlog::level::level_enum> level = std::nullopt) {
  return *new LogCapture(targets, level);
}

}  // namespace pelzan::testsupport
