// The shared rule for store files on real files: damaged files are moved aside under a free
// name, files that cannot be read are left alone and never written over in the run, and nothing
// of another account's is read or written through a store's path.
#include "core/store_file.hpp"

#include "core/files.hpp"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>

#include "support/env.hpp"
#include "support/faults.hpp"
#include "support/foreign_file.hpp"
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

// The names the set-aside gives, and only those, are known again (so that no walk of a folder
// looks into or moves again what went aside).
TEST_F(StoreFileTest, DamagedNamesAreKnownAgain) {
  const std::pair<const char*, bool> cases[] = {
      {"store.json.damaged-20261216-054207", true},
      {"store.json.damaged-20261216-054207-12", true},
      {"x.damaged-20261216-054207.damaged-20261216-054208", true},
      {"store.json.damaged-20261216-05420", false},
      {"store.json.damaged-20261216-054207-", false},
      {"store.json.damaged-20261216-054207x", false},
      {"store.json.damaged-2026121-0542070", false},
      {".damaged-20261216-054207", false},
      {"store.json", false},
      {"model.damaged-20261216-054207.gguf", false},
  };
  for (const auto& [name, known] : cases) EXPECT_EQ(is_damaged_name(name), known) << name;
  EXPECT_TRUE(is_damaged_name(damaged_file_name(file_, kWhen).filename().string()));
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

// ---- files of another account ------------------------------------------------------------------

class ForeignStoreFileTest : public StoreFileTest {
 protected:
  // Another account's own folder, beside the data folder.
  fs::path theirs_ = dir_ / "other-account" / "theirs.json";
  const std::string their_bytes_ = "{\"secret\":\"theirs\"}";
  // The user's own file outside the data folder (a stand-in for ~/.bashrc).
  fs::path mine_ = dir_ / "elsewhere" / "mine.json";

  void SetUp() override {
    if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
    ASSERT_TRUE(testsupport::write_foreign_file(theirs_, their_bytes_));
    write_file(mine_, "{\"mine\":\"the user's\"}");
  }
};

// A link to another account's file, a hard link to one and a file of another account at the
// path: nothing of it reaches the reader; it goes aside under the damaged name with one warning
// naming both paths and the cause (a link goes itself: what it leads to keeps every byte, owner
// and mode), the store answers its defaults, and a write afterwards makes a file of the user's
// own at the path.
TEST_F(ForeignStoreFileTest, IsNeverReadButMovedAsideAndTheStoreStartsAnew) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& theirs)> make;
    std::string_view cause;
    bool link;
  };
  const Case cases[] = {
      {"a link to another account's file", [](const fs::path& at, const fs::path& theirs) { fs::create_symlink(theirs, at); },
       kForeignLinkCause, true},
      {"a hard link to another account's file",
       [](const fs::path& at, const fs::path& theirs) { fs::create_hard_link(theirs, at); }, kForeignFileCause, false},
      {"a file another account left",
       [](const fs::path& at, const fs::path&) { ASSERT_TRUE(testsupport::write_foreign_file(at, "{\"left\":1}")); },
       kForeignFileCause, false},
      {"another account's link to the user's own file",
       [this](const fs::path& at, const fs::path&) { ASSERT_TRUE(testsupport::make_foreign_link(mine_, at)); },
       kForeignLinkMadeCause, true},
      {"another account's link to a folder of the user's",
       [this](const fs::path& at, const fs::path&) { ASSERT_TRUE(testsupport::make_foreign_link(mine_.parent_path(), at)); },
       kForeignLinkMadeCause, true},
      {"another account's link that leads nowhere",
       [this](const fs::path& at, const fs::path&) {
         ASSERT_TRUE(testsupport::make_foreign_link(mine_.parent_path() / "new.json", at));
       },
       kForeignLinkMadeCause, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != theirs_.parent_path() && e.path() != mine_.parent_path()) fs::remove(e.path());
    const auto before = testsupport::file_state(theirs_);
    const auto mine_before = testsupport::file_state(mine_);
    c.make(file_, theirs_);
    const auto left = testsupport::file_state(file_);

    LogCapture log(kTarget);
    bool read = false;
    auto r = store_.load(file_, [&](std::string_view) -> std::expected<void, std::string> {
      read = true;
      return {};
    });
    EXPECT_FALSE(read) << "the reader was given another account's bytes";
    EXPECT_EQ(r.state, StoreFileLoad::State::SetAside);
    EXPECT_TRUE(r.error.starts_with(c.cause)) << r.error;
    EXPECT_EQ(r.set_aside_path, dir_ / "store.json.damaged-20261216-054207");
    EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
    EXPECT_EQ(fs::is_symlink(r.set_aside_path), c.link);
    EXPECT_EQ(testsupport::file_state(r.set_aside_path), left) << "what was at the path is kept as it was";
    const auto warnings = log.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("[Test] " + file_.string() + " is " + std::string(c.cause))) << warnings[0];
    EXPECT_NE(warnings[0].find("moved " + std::string(c.link ? "the link" : "it") + " aside as " +
                               r.set_aside_path.string() + " and went on with the defaults"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(log.lines().size(), 1u);

    ASSERT_TRUE(store_.check_writable(file_));
    ASSERT_TRUE(write_file_atomically(file_, "{\"mine\":1}"));
    EXPECT_EQ(testsupport::file_state(file_).owner, ::geteuid());
    EXPECT_EQ(testsupport::file_state(theirs_), before) << "another account's file was changed";
    EXPECT_EQ(testsupport::file_state(mine_), mine_before) << "the user's file the link leads to was changed";
    EXPECT_EQ(std::distance(fs::directory_iterator(mine_.parent_path()), fs::directory_iterator()), 1)
        << "something was made in the user's folder";
  }
}

// The plain reader (stores that read without a StoreFile) follows the same rule through the
// default logger and answers that no file is there; the tool server's reader refuses and moves
// nothing.
TEST_F(ForeignStoreFileTest, ThePlainReaderMovesItAsideAndTheReadOnlyReaderRefuses) {
  const auto before = testsupport::file_state(theirs_);
  fs::create_symlink(theirs_, file_);

  auto refused = read_store_file_read_only(file_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(std::string(kForeignLinkCause) + " (" + theirs_.string() + ", owner uid 65534)"))
      << refused.error();
  EXPECT_TRUE(fs::is_symlink(file_)) << "the read-only reader moved it";
  EXPECT_EQ(foreign_file_cause(file_), refused.error());

  auto old_default = spdlog::default_logger();
  spdlog::set_default_logger(config::log_target(kTarget));
  LogCapture log(kTarget);
  auto read = read_store_file(file_);
  spdlog::set_default_logger(old_default);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
  ASSERT_EQ(damaged_files().size(), 1u);
  EXPECT_TRUE(fs::is_symlink(damaged_files()[0]));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, spdlog::level::warn);
  EXPECT_TRUE(log.lines()[0].second.starts_with("[Store] " + file_.string() + " is " + std::string(kForeignLinkCause)))
      << log.lines()[0].second;
  EXPECT_EQ(testsupport::file_state(theirs_), before);
}

// The look before a library opens a file itself (the history database and its journals): a link
// another account made is told whatever it leads to, also when the user's own link leads through
// one; the user's own link to the user's own file is not.
TEST_F(ForeignStoreFileTest, TheLookBesideADatabaseTellsALinkAnotherAccountMade) {
  const fs::path db = dir_ / "history.db";
  write_file(db, "db");
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> make;
    std::optional<std::string> cause;
  };
  const std::string made = std::string(kForeignLinkMadeCause) + " (";
  const Case cases[] = {
      {"another account's link to the user's file",
       [this](const fs::path& at) { ASSERT_TRUE(testsupport::make_foreign_link(mine_, at)); },
       made + mine_.string() + ", owner uid 65534)"},
      {"another account's link that leads nowhere",
       [this](const fs::path& at) { ASSERT_TRUE(testsupport::make_foreign_link(mine_.parent_path() / "new", at)); },
       made + (mine_.parent_path() / "new").string() + ", owner uid 65534)"},
      {"the user's link to another account's link",
       [this](const fs::path& at) {
         ASSERT_TRUE(testsupport::make_foreign_link(mine_, dir_ / "theirs-link"));
         fs::create_symlink(dir_ / "theirs-link", at);
       },
       made + (dir_ / "theirs-link").string() + ", owner uid 65534)"},
      {"the user's link to the user's file", [this](const fs::path& at) { fs::create_symlink(mine_, at); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path wal = dir_ / "history.db-wal";
    fs::remove(wal);
    fs::remove(dir_ / "theirs-link");
    c.make(wal);
    EXPECT_EQ(foreign_file_cause(wal), c.cause);
    auto found = foreign_database_file(db);
    EXPECT_EQ(found ? std::optional(found->path) : std::nullopt, c.cause ? std::optional(wal) : std::nullopt);
  }
}

// The user's own link to the user's own file is read as before; a write replaces the link with
// a file of the data folder holding the new record, and the file it led to keeps what it had.
TEST_F(StoreFileTest, ALinkOfTheUsersOwnIsReadAndWrittenAsBefore) {
  const fs::path mine = dir_ / "elsewhere" / "mine.json";
  write_file(mine, "{\"a\":1}");
  fs::create_symlink(mine, file_);
  LogCapture log(kTarget);
  std::string seen;
  auto r = store_.load(file_, [&](std::string_view bytes) -> std::expected<void, std::string> {
    seen = bytes;
    return {};
  });
  EXPECT_EQ(r.state, StoreFileLoad::State::Read);
  EXPECT_EQ(seen, "{\"a\":1}");
  EXPECT_EQ(foreign_file_cause(file_), std::nullopt);
  EXPECT_EQ(read_store_file_read_only(file_).value_or(std::nullopt), "{\"a\":1}");
  EXPECT_TRUE(log.lines().empty());
  ASSERT_TRUE(write_file_atomically(file_, "{\"a\":2}"));
  EXPECT_EQ(read_store_file(file_).value_or(std::nullopt), "{\"a\":2}");
  EXPECT_EQ(read_file(mine), "{\"a\":1}");
  EXPECT_TRUE(damaged_files().empty());
}

// A link to another account's file in a folder where it cannot be moved (a read-only file
// system, in a mount namespace of the test's own): refused, logged once, left as it is and not
// written at in this run.
TEST_F(ForeignStoreFileTest, OneThatCannotBeMovedIsRefusedForTheRun) {
  const fs::path folder = dir_ / "read-only";
  const auto run = testsupport::run_on_private_tmpfs(folder, "64k", [&](const auto& say) {
    const fs::path file = folder / "store.json";
    std::error_code ec;
    fs::create_symlink(theirs_, file, ec);
    if (ec || ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 3;
    LogCapture log(kTarget);
    std::string said;
    for (int i = 0; i < 2; ++i) {
      auto r = store_.load(file, expect_object);
      said += std::to_string(static_cast<int>(r.state)) + "|" + r.error + "\n";
    }
    said += std::to_string(log.messages(spdlog::level::err).size()) + "|" + (store_.check_writable(file) ? "writable" : "refused") +
            "|" + (fs::is_symlink(file) ? "link kept" : "link gone") + "\n";
    auto plain = read_store_file(file);
    said += plain ? std::string("read") : plain.error();
    say(said);
    return 0;
  });
  if (!run.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  const std::string cause = std::string(kForeignLinkCause) + " (" + theirs_.string() +
                            ", owner uid 65534), which could not be moved aside: Read-only file system (os error 30)";
  const std::string unreadable = std::to_string(static_cast<int>(StoreFileLoad::State::Unreadable)) + "|" + cause + "\n";
  EXPECT_EQ(run.said, unreadable + unreadable + "1|refused|link kept\n" + cause);
  EXPECT_EQ(read_file(theirs_), their_bytes_);
}

// What is in a folder, by name: a folder left untouched lists the same before and after.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder the program keeps follows the rule of a store's file: whatever stands at its path that
// is not a folder of the user's (another account's link to a folder of the user's, to one of its
// own or to nowhere, a folder of another account, the user's own link to nowhere, a file, a FIFO)
// goes aside under the damaged name with one warning, what a link leads to is never touched, and
// a private folder of the user's takes its place; the user's own link to the user's own folder
// is used as it is.
TEST_F(ForeignStoreFileTest, AKeptFolderIsTheUsersOwnOrMovedAsideForANewPrivateOne) {
  const fs::path mine_dir = mine_.parent_path();
  const fs::path their_dir = dir_ / "their-folder";
  fs::create_directory(their_dir);
  write_file(their_dir / "theirs.txt", "theirs");
  ASSERT_EQ(::chown(their_dir.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> make;
    std::string_view cause;  // empty: used as it is
    bool link;
  };
  const Case cases[] = {
      {"another account's link to a folder of the user's",
       [&](const fs::path& at) { ASSERT_TRUE(testsupport::make_foreign_link(mine_dir, at)); }, kForeignLinkMadeCause, true},
      {"another account's link to a folder of its own",
       [&](const fs::path& at) { ASSERT_TRUE(testsupport::make_foreign_link(their_dir, at)); }, kForeignLinkMadeCause, true},
      {"another account's link that leads nowhere",
       [&](const fs::path& at) { ASSERT_TRUE(testsupport::make_foreign_link(mine_dir / "gone", at)); },
       kForeignLinkMadeCause, true},
      {"a folder of another account",
       [&](const fs::path& at) {
         fs::create_directory(at);
         ASSERT_EQ(::chown(at.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
       },
       "a folder of another account (owner uid 65534)", false},
      {"the user's own link that leads nowhere", [&](const fs::path& at) { fs::create_symlink(mine_dir / "gone", at); },
       "a link that leads nowhere", true},
      {"the user's own link to a folder of another account", [&](const fs::path& at) { fs::create_symlink(their_dir, at); },
       "a link to a folder of another account", true},
      {"a file", [&](const fs::path& at) { write_file(at, "not a folder"); }, "a file, not a folder", false},
      {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO, not a folder", false},
      {"the user's own link to the user's own folder", [&](const fs::path& at) { fs::create_symlink(mine_dir, at); }, "",
       true},
  };
  auto old_default = spdlog::default_logger();
  spdlog::set_default_logger(config::log_target(kTarget));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path kept = dir_ / "tmp";
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("tmp")) fs::remove_all(e.path());
    const auto mine_before = listing(mine_dir);
    const auto theirs_before = listing(their_dir);
    const auto their_file = testsupport::file_state(their_dir / "theirs.txt");
    c.make(kept);

    LogCapture log(kTarget);
    auto r = keep_private_folder(kept);
    ASSERT_TRUE(r) << r.error().text();
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    const auto aside = damaged_files();
    if (c.cause.empty()) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(fs::is_symlink(kept));
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(aside[0].filename().string().starts_with("tmp.damaged-")) << aside[0];
      EXPECT_EQ(fs::is_symlink(aside[0]), c.link);
      EXPECT_FALSE(fs::is_symlink(kept));
      EXPECT_EQ(st.st_mode & 07777, kPrivateFolderMode);
      EXPECT_TRUE(fs::is_empty(kept));
      const auto warnings = log.messages(spdlog::level::warn);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("[Store] " + kept.string() + " is " + std::string(c.cause))) << warnings[0];
      EXPECT_NE(warnings[0].find(" aside as " + aside[0].string() + " and made a new private folder"), std::string::npos)
          << warnings[0];
    }
    EXPECT_EQ(listing(mine_dir), mine_before) << "the user's folder the link leads to was changed";
    EXPECT_EQ(listing(their_dir), theirs_before) << "another account's folder was changed";
    EXPECT_EQ(testsupport::file_state(their_dir / "theirs.txt"), their_file);
  }
  spdlog::set_default_logger(old_default);
}

// A link another account made further up the way is not the kept folder's to move: the folder is
// refused, nothing is made through the link, and the refusal is logged once.
TEST_F(ForeignStoreFileTest, AKeptFolderBehindAnotherAccountsLinkIsNotUsed) {
  const fs::path mine_dir = mine_.parent_path();
  ASSERT_TRUE(testsupport::make_foreign_link(mine_dir, dir_ / "data"));
  const auto before = listing(mine_dir);
  auto old_default = spdlog::default_logger();
  spdlog::set_default_logger(config::log_target(kTarget));
  LogCapture log(kTarget);
  for (int i = 0; i < 2; ++i) {
    auto r = keep_private_folder(dir_ / "data" / "tmp");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().left_there);
    EXPECT_NE(r.error().text().find(std::string(kLinkMadeByOther)), std::string::npos) << r.error().text();
  }
  spdlog::set_default_logger(old_default);
  EXPECT_EQ(log.messages(spdlog::level::err).size(), 1u);
  EXPECT_EQ(listing(mine_dir), before);
}

// One that cannot be moved (a read-only file system) is not used: the answer names its cause.
TEST_F(ForeignStoreFileTest, AKeptFolderThatCannotBeMovedIsNotUsed) {
  const fs::path folder = dir_ / "read-only";
  const auto run = testsupport::run_on_private_tmpfs(folder, "64k", [&](const auto& say) {
    const fs::path kept = folder / "tmp";
    std::error_code ec;
    fs::create_symlink(mine_.parent_path(), kept, ec);
    if (ec || ::lchown(kept.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return 3;
    auto r = keep_private_folder(kept);
    say(r ? std::string("used") : std::string(r.error().left_there ? "left|" : "system|") + r.error().text());
    return 0;
  });
  if (!run.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_EQ(run.said, "left|" + (folder / "tmp").string() + " is " + std::string(kLinkMadeByOther) + " (" +
                          mine_.parent_path().string() +
                          ", owner uid 65534), which could not be moved aside: Read-only file system (os error 30)");
}

// A file at a name only the program makes (a download's partial file): any link there goes aside,
// another account's file too; the user's own file stays.
TEST_F(ForeignStoreFileTest, ANameOnlyTheProgramMakesTakesNoLink) {
  auto old_default = spdlog::default_logger();
  spdlog::set_default_logger(config::log_target(kTarget));
  const fs::path at = dir_ / "model.pelzan-download.tmp";
  const auto mine_before = testsupport::file_state(mine_);
  fs::create_symlink(mine_, at);
  auto own_link = set_aside_if_foreign(at, "[Test]", true);
  ASSERT_TRUE(own_link);
  EXPECT_TRUE(own_link->moved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
  ASSERT_TRUE(testsupport::make_foreign_link(mine_, at));
  auto their_link = set_aside_if_foreign(at, "[Test]");
  ASSERT_TRUE(their_link);
  EXPECT_TRUE(their_link->cause.starts_with(kForeignLinkMadeCause)) << their_link->cause;
  write_file(at, "partial");
  EXPECT_FALSE(set_aside_if_foreign(at, "[Test]", true));
  spdlog::set_default_logger(old_default);
  EXPECT_EQ(testsupport::file_state(mine_), mine_before);
  EXPECT_EQ(damaged_files().size(), 2u);
}

}  // namespace
}  // namespace pelzan::core
