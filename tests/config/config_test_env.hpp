// A private HOME and XDG_DATA_HOME per test, the file credential store inside it, and the
// process-wide load state of config.json forgotten before and after.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "support/env.hpp"

namespace pelzan::cfgtest {

namespace fs = std::filesystem;

using testsupport::EnvVar;
using testsupport::read_file;
using testsupport::write_file;
inline fs::path make_temp_dir() { return testsupport::make_temp_dir("config"); }

inline std::string fixture(const std::string& name) { return read_file(fs::path(PELZAN_TEST_DATA_DIR) / "config" / name); }

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class TempProfile : public ::testing::Test {
 protected:
  fs::path root_ = make_temp_dir();
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  std::shared_ptr<config::FileCredentialStore> store_ = std::make_shared<config::FileCredentialStore>();

  void SetUp() override {
    config::reset_config_load_state_for_tests();
    config::set_credential_store(store_);
  }
  void TearDown() override {
    config::set_credential_store(nullptr);
    config::reset_config_load_state_for_tests();
    std::error_code ec;
    fs::permissions(config_path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path user_data() const { return root_ / "data" / "pelzan" / "User Data"; }
  fs::path config_path() const { return user_data() / "config.json"; }
  fs::path backup_path() const { return user_data() / "config.backup.json"; }
  fs::path credentials_path() const { return user_data() / "credentials.json"; }
  std::optional<std::string> stored(const std::string& name) {
    auto v = store_->load(name);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
};

}  // namespace pelzan::cfgtest
