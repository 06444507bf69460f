// A private data folder for the connector tests: HOME and XDG_DATA_HOME in a temporary
// folder, the application data directory resolved there, and the file credential store in
// it (so the sealing key of the secrets is a real file too).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "config/credentials.hpp"
#include "config/paths.hpp"
#include "support/env.hpp"

namespace pelzan::connectors::testing {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("connectors");
  testsupport::EnvVar home_{"HOME", (root_ / "home").string()};
  testsupport::EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  fs::path dir_;

  void SetUp() override {
    config::reset_app_data_dir_for_tests();
    auto dir = config::init_app_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dir_ = *dir;
    config::set_credential_store(
        std::make_shared<config::FileCredentialStore>([this]() -> std::expected<fs::path, std::string> {
          return root_ / "credentials.json";
        }));
  }
  void TearDown() override {
    config::set_credential_store(nullptr);
    config::reset_app_data_dir_for_tests();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
};

}  // namespace pelzan::connectors::testing
