// What a start removes from the data folders: the temporary files that interrupted writes of
// the program's own stores and interrupted model downloads left there, older than the start,
// by their exact names, and nothing else.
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
      {".config.json.pelzan-write-a1B2c3", true, true},
      {".config.backup.json.pelzan-write-XyZ019", true, true},
      {".performance_stats.json.pelzan-write-abcdef", true, true},
      {".pelzan-settings.json.pelzan-write-Zz09aa", false, true},
      {".pelzan-connector-secrets.json.pelzan-write-q1w2e3", false, true},
      {"pelzan-memory.0c0c0c0c-0000-4000-8000-000000000000.tmp", false, true},
      {".config.json.pelzan-write-a1B2c3", false, false},  // a store of the other folder
      {".pelzan-memory.json.pelzan-write-a1B2c3", true, false},
      {".config.json.pelzan-write-a1B2c", true, false},    // not six characters
      {".config.json.pelzan-write-a1-2c3", true, false},
      {"config.json.pelzan-write-a1B2c3", true, false},    // no leading dot
      {".my-notes.json.pelzan-write-a1B2c3", true, false}, // not a store
      // A user's names, and the earlier writers' names that look just like them.
      {".config.json.backup", true, false},
      {".config.json.a1B2c3", true, false},
      {".pelzan-settings.json.Zz09aa", false, false},
      {"config.json.mine", true, false},
      {"pelzan-settings.json.tmp", false, false},
      {"float-panel-position.json.tmp", true, false},
      {"notes.tmp", true, false},
      {".config.json", true, false},
      {"config.json", true, false},
      {"history.db-journal", true, false},
      {"pelzan-memory.notes.tmp", false, false},
      {"pelzan-memory.0C0C0C0C-0000-4000-8000-000000000000.tmp", false, false},
      {"pelzan-memory.json.damaged-20260101-000000", false, false},
      {"model-q5.pelzan-download.tmp", true, false},       // only in the models folder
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
  fs::create_directories(user / "models");
  fs::create_directories(app);
  const fs::path outside = root / "outside.txt";
  testsupport::write_file(outside, "a file elsewhere");

  const std::vector<fs::path> old_ones = {user / ".config.json.pelzan-write-a1B2c3",
                                          user / "tmp" / ".performance_stats.json.pelzan-write-Q1w2E3",
                                          app / "pelzan-memory.0c0c0c0c-0000-4000-8000-000000000000.tmp",
                                          app / ".pelzan-settings.json.pelzan-write-abcdef",
                                          user / "models" / "model-q5.pelzan-download.tmp"};
  for (const auto& p : old_ones) testsupport::write_file(p, "{ half");
  const std::vector<fs::path> kept_files = {user / "config.json",          user / ".config.json.bak",
                                            user / ".config.json.backup",  app / "pelzan-memory.notes.tmp",
                                            app / "notes.json.tmp",        app / "pelzan-context.json.tmp",
                                            user / "models" / "notes.tmp", user / "models" / "model-q4.tmp",
                                            user / "recorder" / ".config.json.pelzan-write-a1B2c3"};
  for (const auto& p : kept_files) testsupport::write_file(p, "the user's");
  const fs::path newer = app / ".pelzan-memory.json.pelzan-write-n3w3r1";  // written after the start, by this run
  const fs::path folder = app / ".pelzan-settings.json.pelzan-write-f0ld3r";
  const fs::path link = user / ".config.json.pelzan-write-l1nk00";
  fs::create_directories(folder);
  fs::create_symlink(outside, link);

  const auto start = fs::file_time_type::clock::now();
  testsupport::write_file(newer, "being written");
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
