// An application on the GTK back end under a private Xvfb desktop (with openbox), its loop on
// a thread of its own, and pages driven through their real bridge: the driver evaluates a
// script in the page that calls window.__PELZAN_BRIDGE__.invoke and reports the outcome
// through the test plugin `gtktest`; the pages' module script reports every runCallback the
// same way.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "framework/testing/harness.hpp"
#include "platform/testing/x_session.hpp"

namespace pelzan::framework::testing {

// Where the build puts the page engine extension (libs/framework/gtk.cmake), relative to the
// build folder.
inline constexpr const char* kPageEngineBuildFolder = "web-extensions";

// The desktop every test of the binary shares; started on first use.
const platform::testing::XSession* desktop(std::string* error = nullptr);
// The screen size and window manager of that desktop; only a call before its first use counts.
void configure_desktop(platform::testing::XSession::Options options);

// The desktop's private folder ($XDG_RUNTIME_DIR of the tests; the fake xdg-open lives in its
// "bin", first on PATH).
std::filesystem::path scratch_dir();
// What the fake xdg-open was asked to open, one line per call.
std::vector<std::string> opened_by_xdg_open();

// Runs `job` on the one thread that hosts every GTK application of this test program (WebKit
// keeps the first thread that used it as its main thread for the life of the process).
std::future<void> on_gtk_thread(std::function<void()> job);

// The test pages: index.html (main) and float.html (float-panel) load /assets/page.js, a module
// script that installs runCallback and reports ready; /assets/probe.js is a module to import.
// An application with the windows `main` (index.html) and `float-panel` (float.html) and the
// command `echo`; `extra` adds to it. `bounded_panel`: float-panel asks for bounded script
// memory (its page's process loads the build's page engine extension).
Harness::Configure two_window_app(Harness::Configure extra = {}, bool bounded_panel = false);
// The command `echo`: answers its arguments.
void add_echo_command(Builder& b);

class TestAssets final : public AssetSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
};
std::shared_ptr<TestAssets> test_pages();

struct PageReports {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t next_token = 1;
  std::map<std::uint64_t, core::OneShot<Answer>::Sender> pending;
  std::map<std::string, std::vector<PageDelivery>> deliveries;
  std::set<std::string> ready;
};

class GtkPage final : public PageDriver {
 public:
  GtkPage(std::string label, App app, std::shared_ptr<PageReports> reports)
      : label_(std::move(label)), app_(std::move(app)), reports_(std::move(reports)) {}
  const std::string& label() const override { return label_; }
  PendingInvoke invoke_async(std::string command, nlohmann::ordered_json args) override;
  std::vector<PageDelivery> deliveries() const override;
  using PageDriver::deliveries;
  // Evaluates `expression` in the page (it may yield a promise) and answers its value.
  PendingInvoke run_js(const std::string& expression);

 private:
  std::string label_;
  App app_;
  std::shared_ptr<PageReports> reports_;
};

class GtkEnv {
 public:
  struct Options {
    std::string data_directory;               // the shared website-data folder; empty: in memory
    std::string identifier = "com.pelzan.gtktest";
    std::shared_ptr<AssetSource> assets;      // empty: the test pages
    // Wait for every window's page to report through the test module script (the test pages
    // do; the application's own pages do not).
    bool wait_for_pages = true;
  };
  static std::expected<std::unique_ptr<GtkEnv>, std::string> start(Harness::Configure configure, AccessCheck access,
                                                                   Options options);
  static std::expected<std::unique_ptr<GtkEnv>, std::string> start(Harness::Configure configure, AccessCheck access) {
    return start(std::move(configure), std::move(access), Options{});
  }
  ~GtkEnv();
  GtkPage& page(const std::string& label);
  App app() { return *app_; }
  // Every event and answer sent so far has reached the pages and their reports are in.
  bool flush();

 private:
  std::future<void> ended_;
  std::optional<App> app_;
  std::shared_ptr<PageReports> reports_ = std::make_shared<PageReports>();
  std::map<std::string, std::unique_ptr<GtkPage>> pages_;
};

}  // namespace pelzan::framework::testing
