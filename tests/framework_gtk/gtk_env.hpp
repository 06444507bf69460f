// An application on the GTK back end under a private Xvfb desktop (with openbox), its loop on
// a thread of its own, and pages driven through their real bridge: the driver evaluates a
// script in the page that calls window.__PELZAN_BRIDGE__.invoke and reports the outcome
// through the test plugin `gtktest`; the pages' module script reports every runCallback the
// same way.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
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

// The desktop every test of the binary shares; started on first use.
const platform::testing::XSession* desktop(std::string* error = nullptr);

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
  static std::expected<std::unique_ptr<GtkEnv>, std::string> start(Harness::Configure configure, AccessCheck access,
                                                                   std::string data_directory);
  static std::expected<std::unique_ptr<GtkEnv>, std::string> start(Harness::Configure configure, AccessCheck access) {
    return start(std::move(configure), std::move(access), std::string());
  }
  ~GtkEnv();
  GtkPage& page(const std::string& label);
  App app() { return *app_; }
  // Every event and answer sent so far has reached the pages and their reports are in.
  bool flush();

 private:
  std::thread loop_;
  std::optional<App> app_;
  std::shared_ptr<PageReports> reports_ = std::make_shared<PageReports>();
  std::map<std::string, std::unique_ptr<GtkPage>> pages_;
};

}  // namespace pelzan::framework::testing
