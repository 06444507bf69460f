// A private XDG_DATA_HOME with the application data directory resolved inside it, and both
// store locks healthy before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "support/env.hpp"
#include "twin/twin.hpp"

namespace pelzan::twin::testing {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

class TwinDataTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("twin");
  testsupport::EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  testsupport::EnvVar home_{"HOME", (root_ / "home").string()};

  void SetUp() override {
    config::reset_app_data_dir_for_tests();
    config::install_app_data_resolver(config::default_app_data_location);
    twin_lock().set_poisoned(false);
    context_lock().set_poisoned(false);
  }
  void TearDown() override {
    twin_lock().set_poisoned(false);
    context_lock().set_poisoned(false);
    config::reset_app_data_dir_for_tests();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path app_dir() const { return root_ / "data" / std::string(config::kAppIdentifier); }
  fs::path profile_path() const { return app_dir() / std::string(kTwinProfileFile); }
  fs::path context_path() const { return app_dir() / std::string(kContextFile); }
};

}  // namespace pelzan::twin::testing
