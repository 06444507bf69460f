// A running headless application with the configuration state managed, a private HOME and
// XDG_DATA_HOME (the memory file, config.json and the preferences are real files in a
// temporary folder), and the memory cache emptied before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "framework/testing/harness.hpp"
#include "memory/memory.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"

namespace pelzan::memory::testing {

namespace fs = std::filesystem;
using framework::testing::Harness;

inline void reset_memory_process_state() {
  config::reset_config_load_state_for_tests();
  settings::reset_settings_store_for_tests();
  config::reset_app_data_dir_for_tests();
  reset_memory_store_for_tests();
}

class MemoryTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("memory");
  testsupport::EnvVar home_{"HOME", (root_ / "home").string()};
  testsupport::EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  std::shared_ptr<config::AppServices> services_ =
      std::make_shared<config::AppServices>(config::make_app_services(config::make_config_handle(current_config())));

  static config::AppConfig current_config() {
    config::AppConfig c;
    c.config_version = 3;
    return c;
  }
  std::unique_ptr<Harness> harness_;

  void SetUp() override {
    reset_memory_process_state();
    config::set_credential_store(std::make_shared<config::FileCredentialStore>());
    ASSERT_TRUE(config::init_app_data_dir());
    auto h = Harness::start([&](framework::Builder& b) { b.manage(services_); });
    ASSERT_TRUE(h) << h.error();
    harness_ = std::move(*h);
  }
  void TearDown() override {
    harness_.reset();
    config::set_credential_store(nullptr);
    reset_memory_process_state();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  framework::App app() const { return harness_->app(); }
  Harness& h() { return *harness_; }
  fs::path app_data() const { return root_ / "data" / std::string(config::kAppIdentifier); }
  fs::path memory_file() const { return app_data() / std::string(kMemoryFileName); }
  fs::path config_file() const { return root_ / "data" / "pelzan" / "User Data" / "config.json"; }

  // The store as the file holds it now.
  MemoryStore stored() const {
    auto s = parse_memory_store(testsupport::read_file(memory_file()));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : MemoryStore{};
  }
  // A copy of the cached store.
  static MemoryStore cached() {
    return with_memory_store([](MemoryStoreAccess& a) { return a.store(); });
  }
  // Starts the process with this file content (the cache reads it on the next operation).
  void put_file(const std::string& text) {
    testsupport::write_file(memory_file(), text);
    reset_memory_store_for_tests();
  }
  static void set_auto_approve(bool on) {
    auto s = settings::load_settings();
    s.auto_approve_terms = on;
    ASSERT_TRUE(settings::save_settings(s));
  }
  // The names of the events emitted so far, in order.
  std::vector<std::string> events() {
    h().flush();
    std::vector<std::string> out;
    for (const auto& e : h().event_log()) out.push_back(e.name);
    return out;
  }
  config::UserDictionary dictionary() const { return services_->config->lock_ignoring_poison()->user_dictionary; }
};

inline MemoryItem term(std::string id, std::string text, std::string status, std::vector<std::string> aliases = {}) {
  MemoryItem i;
  i.id = std::move(id);
  i.kind = "term";
  i.text = std::move(text);
  i.status = std::move(status);
  i.aliases = std::move(aliases);
  i.created_at = i.updated_at = 1000;
  return i;
}

}  // namespace pelzan::memory::testing
