// What a start removes from the data folders: the temporary files that interrupted writes of
// the program's own stores left there, older than the start, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/leftovers.hpp"
#include "config/paths.hpp"
#include "support/env.hpp"

namespace pelzan::app {
namespace {

namespace fs = std::filesystem;

TEST(StoreWriteLeftovers, OnlyTheStoresOwnTemporaryNames) {
  struct Case {
    const char* name;
    bool user_data;
    bool leftover;
  };
  const Case cases[] = {
      {".config.json.a1B2c3", true, true},
      {".config.backup.json.XyZ019", true, true},
      {".performance_stats.json.abcdef", true, true},
      {".pelzan-settings.json.Zz09aa", false, true},
      {".pelzan-connector-secrets.json.q1w2e3", false, true},
      {"pelzan-memory.0c0c0c0c-0000-4000-8000-000000000000.tmp", false, true},
      {"pelzan-settings.json.tmp", false, true},     // the fixed name of earlier versions
      {"pelzan-digital-twin.json.tmp", false, true},
      {"float-panel-position.json.tmp", true, true},
      {".config.json.a1B2c3", false, false},         // a store of the other folder
      {".pelzan-memory.json.a1B2c3", true, false},
      {".config.json.a1B2c", true, false},           // not six characters
      {".config.json.a1B2c34", true, false},
      {".config.json.a1-2c3", true, false},
      {"config.json.a1B2c3", true, false},           // no leading dot
      {".config.json", true, false},
      {"config.json", true, false},
      {".my-notes.json.a1B2c3", true, false},        // not a store
      {"history.db-journal", true, false},
      {"pelzan-memory.notes.tmp", false, false},
      {"pelzan-memory.0C0C0C0C-0000-4000-8000-000000000000.tmp", false, false},
      {"pelzan-memory.json.damaged-20260101-000000", false, false},
      {"pelzan-settings.json.tmp.txt", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_store_write_leftover(c.name, c.user_data), c.leftover) << c.name;
}

TEST(StoreWriteLeftovers, AStartRemovesOldOnesAndLeavesTheRest) {
  const fs::path root = testsupport::make_temp_dir("leftovers");
  testsupport::EnvVar xdg{"XDG_DATA_HOME", (root / "data").string()};
  testsupport::EnvVar home{"HOME", (root / "home").string()};
  const fs::path user = root / "data" / "pelzan" / "User Data";
  const fs::path app = root / "data" / std::string(config::kAppIdentifier);
  fs::create_directories(user / "tmp");
  fs::create_directories(app);
  const fs::path outside = root / "outside.txt";
  testsupport::write_file(outside, "a file elsewhere");

  const std::vector<fs::path> old_ones = {user / ".config.json.a1B2c3", user / "tmp" / ".performance_stats.json.Q1w2E3",
                                          app / "pelzan-memory.0c0c0c0c-0000-4000-8000-000000000000.tmp",
                                          app / ".pelzan-settings.json.abcdef", app / "pelzan-context.json.tmp"};
  for (const auto& p : old_ones) testsupport::write_file(p, "{ half");
  const std::vector<fs::path> kept_files = {user / "config.json", user / ".config.json.bak", app / "pelzan-memory.notes.tmp",
                                            app / "notes.json.tmp", user / "recorder" / ".config.json.a1B2c3"};
  for (const auto& p : kept_files) testsupport::write_file(p, "the user's");
  const fs::path newer = app / ".pelzan-memory.json.n3w3r1";  // written after the start, by this run
  const fs::path folder = app / ".pelzan-settings.json.f0ld3r";
  const fs::path link = user / ".config.json.l1nk00";
  fs::create_directories(folder);
  fs::create_symlink(outside, link);

  const auto start = fs::file_time_type::clock::now();
  testsupport::write_file(app / ".pelzan-memory.json.n3w3r1", "being written");
  fs::last_write_time(newer, start + std::chrono::seconds(5));
  for (const auto& p : old_ones) fs::last_write_time(p, start - std::chrono::minutes(1));
  for (const auto& p : kept_files) fs::last_write_time(p, start - std::chrono::minutes(1));

  auto removed = remove_store_write_leftovers(start);
  std::sort(removed.begin(), removed.end());
  auto wanted = old_ones;
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(removed, wanted);
  for (const auto& p : old_ones) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept_files) EXPECT_EQ(testsupport::read_file(p), "the user's") << p;
  EXPECT_EQ(testsupport::read_file(newer), "being written");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testsupport::read_file(outside), "a file elsewhere");

  // Missing folders are skipped, and nothing is made.
  fs::remove_all(root / "data");
  EXPECT_TRUE(remove_store_write_leftovers(start).empty());
  EXPECT_FALSE(fs::exists(root / "data"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelzan::app
