// The shared rule for store files on real files: damaged files are moved aside under a free
// name, files that cannot be read are left alone and never written over in the run.
#include "core/store_file.hpp"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::core {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::write_file;

constexpr std::string_view kTarget = "pelzan::tests::store_file";

// 2026-12-16 05:42:07 UTC.
const WallTime kWhen = WallTime{std::chrono::seconds{1797399727}};

std::expected<void, std::string> expect_object(std::string_view bytes) {
  if (bytes.starts_with("{") && bytes.ends_with("}")) return {};
  return std::unexpected(std::string("not an object"));
}

class StoreFileTest : public ::testing::Test {
 protected:
  fs::path dir_ = testsupport::make_temp_dir("store-file");
  fs::path file_ = dir_ / "store.json";
  StoreFile store_{"[Test]", [] { return config::log_target(kTarget); }};

  StoreFileTest() { store_.set_clock(std::make_shared<FakeClock>(kWhen)); }
  ~StoreFileTest() override { fs::remove_all(dir_); }

  std::vector<fs::path> damaged_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StoreFileTest, DamagedNamesAreUtcStampsAndNeverReplaceAFile) {
  EXPECT_EQ(damaged_file_name(file_, kWhen), dir_ / "store.json.damaged-20261216-054207");
  // Two in one second, and a third whose first free name is taken by a file of the user.
  write_file(dir_ / "store.json.damaged-20261216-054207-3", "the user's");
  for (const char* bytes : {"one", "two", "three"}) {
    write_file(file_, bytes);
    ASSERT_TRUE(set_aside_damaged_file(file_, kWhen));
  }
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(read_file(dir_ / "store.json.damaged-20261216-054207"), "one");
  EXPECT_EQ(read_file(dir_ / "store.json.damaged-20261216-054207-2"), "two");
  EXPECT_EQ(read_file(dir_ / "store.json.damaged-20261216-054207-3"), "the user's");
  EXPECT_EQ(read_file(dir_ / "store.json.damaged-20261216-054207-4"), "three");
}

TEST_F(StoreFileTest, LoadStates) {
  LogCapture log(kTarget);
  // Missing: nothing logged, nothing moved.
  auto missing = store_.load(file_, expect_object);
  EXPECT_EQ(missing.state, StoreFileLoad::State::Missing);
  // Readable: the reader has it.
  write_file(file_, "{}");
  EXPECT_EQ(store_.load(file_, expect_object).state, StoreFileLoad::State::Read);
  EXPECT_TRUE(log.lines().empty());
  // Damaged: moved aside with one warning naming both paths and the reader's error.
  write_file(file_, "{cut");
  auto damaged = store_.load(file_, expect_object);
  EXPECT_EQ(damaged.state, StoreFileLoad::State::SetAside);
  EXPECT_TRUE(damaged.may_write());
  EXPECT_EQ(damaged.set_aside_path, dir_ / "store.json.damaged-20261216-054207");
  EXPECT_EQ(read_file(damaged.set_aside_path), "{cut");
  ASSERT_EQ(log.messages(spdlog::level::warn).size(), 1u);
  EXPECT_EQ(log.messages(spdlog::level::warn)[0],
            "[Test] " + file_.string() + " is damaged (not an object); kept it as " + damaged.set_aside_path.string() +
                " and went on with the defaults");
  EXPECT_TRUE(store_.check_writable(file_));
}

TEST_F(StoreFileTest, AFolderAtThePathIsLeftAloneForTheRun) {
  fs::create_directories(file_ / "inside");
  LogCapture log(kTarget);
  for (int i = 0; i < 2; ++i) {
    auto r = store_.load(file_, expect_object);
    EXPECT_EQ(r.state, StoreFileLoad::State::Unreadable);
    EXPECT_FALSE(r.may_write());
    EXPECT_EQ(r.error, "Is a directory (os error 21)");
  }
  EXPECT_EQ(log.messages(spdlog::level::err).size(), 1u) << "logged once per run";
  auto w = store_.check_writable(file_);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find(file_.string()), std::string::npos);
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  EXPECT_TRUE(damaged_files().empty());
  store_.reset();
  EXPECT_TRUE(store_.check_writable(file_));
}

// The one reader of every store: only a regular file (a link to one is followed) of a bounded
// size; a device, a FIFO with no writer or a socket is refused at once, without a read that could
// block or never end, and left as it is.
TEST_F(StoreFileTest, TheReaderTakesOnlyABoundedRegularFile) {
  const fs::path real = dir_ / "real.json";
  write_file(real, "{\"a\":1}");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> bytes;  // nothing: refused
    std::string error;
  };
  const Case cases[] = {
      {"a link to a regular file", [&](const fs::path& p) { fs::create_symlink(real, p); }, "{\"a\":1}", ""},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt,
       "not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt, "not a regular file"},
      {"a link to a FIFO",
       [&](const fs::path& p) {
         ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
         fs::create_symlink(dir_ / "fifo", p);
       },
       std::nullopt, "not a regular file"},
      {"a file past the bound",
       [](const fs::path& p) {
         write_file(p, "{");
         fs::resize_file(p, kStoreFileLimit + 1);  // sparse: nothing is written
       },
       std::nullopt, "larger than 67108864 bytes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / ("store-" + std::to_string(++n) + ".json");
    c.make(path);
    auto read = read_store_file(path);
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->value_or("<none>"), *c.bytes);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    // Through the rule: left as it is, and not written at in this run.
    EXPECT_EQ(store_.load(path, expect_object).state, StoreFileLoad::State::Unreadable);
    EXPECT_FALSE(store_.check_writable(path));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_TRUE(damaged_files().empty());
}

TEST_F(StoreFileTest, ADamagedFileThatCannotBeMovedIsKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may rename in a read-only folder";
  write_file(file_, "{cut");
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = store_.load(file_, expect_object);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(r.state, StoreFileLoad::State::Unreadable);
  EXPECT_EQ(read_file(file_), "{cut");
  EXPECT_FALSE(store_.check_writable(file_));
}

}  // namespace
}  // namespace pelzan::core
