// What the review-side tests share: a private application data directory, the log lines of
// the review side, fake ports (paste, clipboard, foreground, panel, memory) and a headless
// application with a "float-panel" window on a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/gates.hpp"
#include "app/state.hpp"
#include "config/paths.hpp"
#include "dictation/review.hpp"
#include "framework/testing/harness.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::dictation::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The messages of the review side's loggers, collected for the rest of the test run (timers of
// the code under test log from threads of their own).
inline testsupport::LogCapture& review_log() {
  static testsupport::LogCapture& capture =
      testsupport::process_log_capture({"pelzan::commands::pelzan", "pelzan::commands::pelzan_direct"});
  return capture;
}

inline bool logged(std::string_view text) { return review_log().count(text) > 0; }
inline int logged_count(std::string_view text) { return static_cast<int>(review_log().count(text)); }

using testsupport::read_file;

inline std::vector<Json> read_lines(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// The desktop as the ports see it.
struct FakeDesk {
  std::mutex mutex;
  std::vector<std::string> pastes;
  std::vector<std::string> clipboard_writes;
  std::optional<std::string> paste_error;
  std::optional<std::string> clipboard_error;
  std::optional<std::uint32_t> foreground;
  std::vector<std::string> hides;  // reasons
  std::vector<std::string> classified;
  std::vector<NameContextHint> names;

  ReviewPorts ports(std::shared_ptr<FakeDesk> self) {
    ReviewPorts p;
    p.paste_text = [self](const framework::App&, std::string_view text) -> std::expected<void, std::string> {
      std::lock_guard l(self->mutex);
      if (self->paste_error) return std::unexpected(*self->paste_error);
      self->pastes.emplace_back(text);
      return {};
    };
    p.set_clipboard_dropping_restore = [self](std::string_view text) -> std::expected<void, std::string> {
      std::lock_guard l(self->mutex);
      if (self->clipboard_error) return std::unexpected(*self->clipboard_error);
      self->clipboard_writes.emplace_back(text);
      return {};
    };
    p.foreground_other_pid = [self]() {
      std::lock_guard l(self->mutex);
      return self->foreground;
    };
    p.hide_float_panel = [self](const framework::App& app, std::string_view reason) -> std::expected<void, std::string> {
      {
        std::lock_guard l(self->mutex);
        self->hides.emplace_back(reason);
      }
      if (auto w = app.get_window("float-panel")) (void)w->hide();
      return {};
    };
    p.classify_dictation_memory = [self](const framework::App&, const std::string& text) {
      std::lock_guard l(self->mutex);
      self->classified.push_back(text);
    };
    p.is_term_candidate = [](std::string_view text) { return memory::is_term_candidate(text); };
    p.remember_confirmed_name = [self](const framework::App&, const NameContextHint& n) -> std::expected<void, std::string> {
      std::lock_guard l(self->mutex);
      self->names.push_back(n);
      return {};
    };
    return p;
  }
  template <class T>
  T get(T FakeDesk::*member) {
    std::lock_guard l(mutex);
    return this->*member;
  }
};

// Polls (really) until `pred` holds or 3 s passed: for work that timers hand to the runtime.
template <class P>
bool eventually(P&& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline fs::path make_temp_dir() { return testsupport::make_temp_dir("review"); }

// A private application data directory; every process-wide value of the review side reset.
class ReviewTest : public ::testing::Test {
 protected:
  fs::path root_ = make_temp_dir();
  fs::path data_ = root_ / "appdata";
  std::shared_ptr<FakeDesk> desk_ = std::make_shared<FakeDesk>();

  void SetUp() override {
    fs::create_directories(data_);
    settings::reset_settings_store_for_tests();
    config::install_app_data_resolver([d = data_]() -> std::expected<fs::path, std::string> { return d; });
    ASSERT_TRUE(config::init_app_data_dir());
    reset_review_side_for_tests();
    install_review_ports(desk_->ports(desk_));
    review_log().clear();
  }
  void TearDown() override {
    reset_review_side_for_tests();
    settings::reset_settings_store_for_tests();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path events_file() const { return data_ / kEventLogFileName; }
  void write_settings(const std::string& json) {
    std::ofstream(data_ / "pelzan-settings.json") << json;
    settings::reset_settings_store_for_tests();
    config::install_app_data_resolver([d = data_]() -> std::expected<fs::path, std::string> { return d; });
    ASSERT_TRUE(config::init_app_data_dir());
  }
};

// A headless application with AppState and a hidden "float-panel" window, on a fake clock
// that the events state shares.
class CardTest : public ReviewTest {
 protected:
  std::unique_ptr<framework::testing::Harness> h_;
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();

  void SetUp() override {
    ReviewTest::SetUp();
    auto h = framework::testing::Harness::start([this](framework::Builder& b) { b.manage(state_); });
    ASSERT_TRUE(h) << h.error();
    h_ = std::move(*h);
    framework::WindowConfig panel;
    panel.label = "float-panel";
    panel.url = "float.html";
    panel.visible = false;
    panel.focusable = false;
    ASSERT_TRUE(h_->app().create_window(panel));
    set_event_clock(std::shared_ptr<const core::Clock>(&h_->clock(), [](const core::Clock*) {}));
  }
  void TearDown() override {
    reset_review_side_for_tests();
    h_.reset();
    ReviewTest::TearDown();
  }
  framework::App app() { return h_->app(); }
  core::FakeClock& clock() { return h_->clock(); }
  // Advances virtual time in small steps so timers scheduled on the way run too.
  void advance(int ms) {
    for (int i = 0; i < ms; i += 8) {
      clock().advance(std::chrono::milliseconds(std::min(8, ms - i)));
      h_->flush();
    }
    h_->flush();
  }
  std::size_t count(std::string_view event) { return h_->events_named(event).size(); }
  ReviewPayload plain(std::string text = "你好吗") {
    ReviewPayload p;
    p.text = std::move(text);
    p.raw = p.text;
    p.scene_id = "default";
    p.speech_secs = 1.5;
    return p;
  }
};

}  // namespace pelzan::dictation::testing
