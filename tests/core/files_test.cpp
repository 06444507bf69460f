// The shared writer of whole files: every write has a temporary file of its own, so writers
// never mix their bytes, a given temporary name that is taken is never written into, and the
// program's own temporary names are told apart from a user's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_file.hpp"
#include "core/files.hpp"
#include "support/env.hpp"
#include "support/faults.hpp"
#include "support/foreign_file.hpp"

namespace pelzan::core {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, WritersAtOnceEachLeaveAWholeFileAndNoTemporaryFile) {
  const fs::path dir = testsupport::make_temp_dir("files");
  const fs::path target = dir / "store.json";
  constexpr int kWriters = 8, kWrites = 40;
  std::vector<std::thread> writers;
  std::set<std::string> written;
  for (int w = 0; w < kWriters; ++w) written.insert(std::string(64 * 1024 + w, static_cast<char>('a' + w)));
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string data(64 * 1024 + w, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(write_file_atomically(target, data));
    });
  for (auto& t : writers) t.join();
  EXPECT_TRUE(written.contains(testsupport::read_file(target))) << "one writer's bytes, whole";
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path(), target);
  fs::remove_all(dir);
}

TEST(WriteFileAtomically, AGivenTemporaryNameThatIsTakenFailsAndIsLeftAlone) {
  const fs::path dir = testsupport::make_temp_dir("files");
  const fs::path target = dir / "store.json";
  testsupport::write_file(target, "old");
  testsupport::write_file(dir / "taken.tmp", "someone else's");
  fs::create_symlink(dir / "elsewhere", dir / "link.tmp");
  auto taken = write_file_atomically(target, "new", {.temp_path = dir / "taken.tmp"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), EEXIST);
  EXPECT_EQ(testsupport::read_file(dir / "taken.tmp"), "someone else's");
  EXPECT_FALSE(write_file_atomically(target, "new", {.temp_path = dir / "link.tmp"}));
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a link at the name is not followed";
  EXPECT_EQ(testsupport::read_file(target), "old");
  ASSERT_TRUE(write_file_atomically(target, "new", {.temp_path = dir / "fresh.tmp"}));
  EXPECT_EQ(testsupport::read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "fresh.tmp"));
  fs::remove_all(dir);
}

// A write that makes its folder on demand: a missing folder is made (the user's alone) and the
// file written into it; one that cannot be made fails the write with the cause that kept it
// from being made.
TEST(WriteFileAtomically, AMissingFolderIsMadeOrItsCauseIsTold) {
  const fs::path dir = testsupport::make_temp_dir("files");
  const fs::path target = dir / "a" / "b" / "store.json";
  auto plain = write_file_atomically(target, "x");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), ENOENT) << "without make_folder the folder is not made";
  EXPECT_FALSE(fs::exists(dir / "a"));
  ASSERT_TRUE(write_file_atomically(target, "made", {.make_folder = true}));
  EXPECT_EQ(testsupport::read_file(target), "made");
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(write_file_atomically(dir / "c" / "given.json", "given",
                                    {.temp_path = dir / "c" / "given.tmp", .make_folder = true}));
  EXPECT_EQ(testsupport::read_file(dir / "c" / "given.json"), "given");

  testsupport::write_file(dir / "file", "in the way");
  auto blocked = write_file_atomically_steps(dir / "file" / "sub" / "store.json", "x", {.make_folder = true});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, WriteStep::CreateTemp);
  EXPECT_EQ(blocked.error().code, ENOTDIR);

  {
    testsupport::SmallTmpfs disk(dir / "disk", "1m");
    if (disk.make_read_only()) {
      auto refused = write_file_atomically(disk.dir() / "store" / "store.json", "x", {.make_folder = true});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), EROFS);
    } else {
      std::printf("no read-only tmpfs here (needs root): its case is left out\n");
    }
  }
  fs::remove_all(dir);
}

// A folder reached through a link another account made to a folder of the user's: the write is
// refused and nothing is made in the folder (nor its sub-folders), for a store's file as for one
// the user asked for there (an export), and so is a folder made for the user's files outside the
// data folders (make_own_folder); the user's own link there is written through as before.
TEST(WriteFileAtomically, NothingIsWrittenThroughAFolderLinkAnotherAccountMade) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  testsupport::TempDir dir("files");
  const fs::path users = dir.path() / "users-folder", link = dir.path() / "data" / "recorder";
  fs::create_directories(users);
  fs::create_directories(link.parent_path());
  ASSERT_TRUE(testsupport::make_foreign_link(users, link));
  for (const bool make_folder : {false, true}) {
    SCOPED_TRACE(make_folder ? "making the folder" : "into the folder");
    const fs::path target = make_folder ? link / "new" / "store.json" : link / "store.json";
    auto refused = write_file_atomically_steps(target, "x", {.make_folder = make_folder});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, WriteStep::CreateTemp);
    EXPECT_EQ(refused.error().code, EPERM);
    EXPECT_TRUE(fs::is_empty(users)) << "something was made in the user's folder";
  }
  EXPECT_EQ(write_file_atomically(link / "export.txt", "asked for", {.follow_umask = true}), std::unexpected(EPERM));
  EXPECT_EQ(make_own_folder(link / "autostart"), EPERM);
  EXPECT_EQ(make_own_folder(link), EPERM);
  EXPECT_TRUE(fs::is_empty(users)) << "something was made in the user's folder";
  // Nor in a folder of another account's (one it made at a name in the user's folder).
  testsupport::ForeignFolder theirs(dir.path() / "theirs");
  ASSERT_TRUE(theirs.made());
  EXPECT_EQ(make_own_folder(dir.path() / "theirs"), EPERM);
  EXPECT_TRUE(fs::is_empty(dir.path() / "theirs"));
  fs::remove(link);
  fs::create_symlink(users, link);
  ASSERT_TRUE(write_file_atomically(link / "store.json", "mine"));
  EXPECT_EQ(testsupport::read_file(users / "store.json"), "mine");
}

// The process's umask for the life of one object.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

unsigned entry_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What the program writes and makes is the user's alone whatever the umask; a file the user
// asked for elsewhere follows the umask but is never open to others' writes (and keeps the bits
// an existing one of the user's has); a folder made outside the data folders is 0700 at every
// new level.
TEST(PrivateFiles, TheWriterAndTheFolderMakerAreTheUsersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    testsupport::TempDir dir("private");
    Umask umask(mask);
    EXPECT_EQ(current_umask(), mask);

    ASSERT_EQ(make_private_folders(dir.path() / "a" / "b" / "c"), 0);
    for (const fs::path& level : {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"})
      EXPECT_EQ(entry_mode(level), 0700u) << level;

    const fs::path store = dir.path() / "a" / "store.json";
    ASSERT_TRUE(write_file_atomically(store, "new"));
    EXPECT_EQ(entry_mode(store), 0600u);
    ::chmod(store.c_str(), 0644);  // an earlier version's file: written over, it is private again
    ASSERT_TRUE(write_file_atomically(store, "again"));
    EXPECT_EQ(entry_mode(store), 0600u);

    const fs::path database = dir.path() / "a" / "history.db";
    ASSERT_EQ(create_private_file(database), 0);
    EXPECT_EQ(entry_mode(database), 0600u);
    testsupport::write_file(database, "kept");
    EXPECT_EQ(create_private_file(database), 0);
    EXPECT_EQ(testsupport::read_file(database), "kept") << "what is there is left alone";

    const fs::path exported = dir.path() / "export.txt";
    ASSERT_TRUE(write_file_atomically(exported, "mine", {.follow_umask = true}));
    EXPECT_EQ(entry_mode(exported), 0644u & ~mask);
    ::chmod(exported.c_str(), 0640);
    ASSERT_TRUE(write_file_atomically(exported, "mine again", {.follow_umask = true}));
    EXPECT_EQ(entry_mode(exported), 0640u);
    const fs::path opened = dir.path() / "opened-export.txt";
    ASSERT_TRUE(open_export_file(opened));
    EXPECT_EQ(entry_mode(opened), 0644u & ~mask);

    fs::create_directories(dir.path() / "config-kept");
    ::chmod((dir.path() / "config-kept").c_str(), 0755);  // the user's own, as it is
    ASSERT_EQ(make_own_folder(dir.path() / "config" / "autostart"), 0);
    ASSERT_EQ(make_own_folder(dir.path() / "config-kept" / "autostart"), 0);
    for (const fs::path& level :
         {dir.path() / "config", dir.path() / "config" / "autostart", dir.path() / "config-kept" / "autostart"})
      EXPECT_EQ(entry_mode(level), 0700u) << level;
    EXPECT_EQ(entry_mode(dir.path() / "config-kept"), 0755u);
  }
}

// A start narrows what an earlier version left open: group and other bits of folders and
// regular files go, everything else (owner bits, links and what they lead to, FIFOs, files
// outside) stays as it is.
TEST(PrivateFiles, NarrowingTakesOnlyGroupAndOtherBitsOfFoldersAndFiles) {
  testsupport::TempDir dir("narrow");
  const fs::path root = dir.path() / "data", outside = dir.path() / "outside";
  fs::create_directories(root / "logs" / "old");
  fs::create_directories(outside / "folder");
  testsupport::write_file(root / "history.db", "x");
  testsupport::write_file(root / "logs" / "pelzan.log", "x");
  testsupport::write_file(root / "tool", "x");
  testsupport::write_file(root / "private.json", "x");
  testsupport::write_file(outside / "notes.txt", "x");
  fs::create_symlink(outside / "notes.txt", root / "link-to-file");
  fs::create_symlink(outside / "folder", root / "link-to-folder");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Entry {
    fs::path path;
    unsigned before, after;
  };
  const std::vector<Entry> entries = {
      {root, 0755, 0700},
      {root / "logs", 0775, 0700},
      {root / "logs" / "old", 0700, 0700},
      {root / "history.db", 0644, 0600},
      {root / "logs" / "pelzan.log", 0664, 0600},
      {root / "tool", 0755, 0700},
      {root / "private.json", 0600, 0600},
      {root / "fifo", 0666, 0666},
      {outside / "notes.txt", 0644, 0644},
      {outside / "folder", 0755, 0755},
  };
  for (const auto& e : entries) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
  // Links to another account's file are told (but for one a store already moved aside), and
  // left as they are, like every link.
  const bool foreign = !testsupport::cannot_make_foreign_files();
  const fs::path theirs = outside / "theirs.json";
  if (foreign) {
    ASSERT_TRUE(testsupport::write_foreign_file(theirs, "theirs"));
    fs::create_symlink(theirs, root / "logs" / "planted.json");
    fs::create_symlink(theirs, root / "config.json.damaged-20261216-054207");
    // Links another account made are told whatever they lead to: a file or a folder of the user's.
    ASSERT_TRUE(testsupport::make_foreign_link(outside / "notes.txt", root / "logs" / "pelzan.log.link"));
    ASSERT_TRUE(testsupport::make_foreign_link(outside / "folder", root / "their-folder-link"));
  }

  const Narrowed narrowed = narrow_to_owner(root);
  EXPECT_EQ(narrowed.folders, 2u);
  EXPECT_EQ(narrowed.files, 3u);
  EXPECT_TRUE(narrowed.failed.empty());
  for (const auto& e : entries) EXPECT_EQ(entry_mode(e.path), e.after) << e.path;
  EXPECT_TRUE(fs::is_symlink(root / "link-to-file"));
  if (foreign) {
    auto told = narrowed.foreign_links;
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<fs::path>{root / "logs" / "pelzan.log.link", root / "logs" / "planted.json",
                                           root / "their-folder-link"}));
    EXPECT_EQ(entry_mode(theirs), 0666u);
  }

  // A link at the root itself is not followed either.
  ::chmod(outside.c_str(), 0755);
  fs::create_symlink(outside, dir.path() / "root-link");
  EXPECT_EQ(narrow_to_owner(dir.path() / "root-link").folders, 0u);
  EXPECT_EQ(entry_mode(outside), 0755u);
}

// The name a write really makes is the one the clean-up knows; nothing a user plausibly names
// a file is taken for it.
TEST(WriteFileAtomically, TheDefaultTemporaryNameIsKnownExactly) {
  const fs::path dir = testsupport::make_temp_dir("files");
  std::vector<std::string> seen;
  ASSERT_TRUE(write_file_atomically_with(dir / "store.json", [&](int fd) {
    for (const auto& e : fs::directory_iterator(dir)) seen.push_back(e.path().filename().string());
    return write_all(fd, "{}");
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(is_write_temp_name(seen[0], "store.json")) << seen[0];
  fs::remove_all(dir);

  EXPECT_TRUE(is_write_temp_name(".store.json.pelzan-write-a1B2c3", "store.json"));
  for (const char* other : {".store.json.a1B2c3", ".store.json.backup", ".store.json.pelzan-write-a1B2c",
                            ".store.json.pelzan-write-a1B2c3d", ".store.json.pelzan-write-a1.2c3",
                            "store.json.pelzan-write-a1B2c3", ".other.json.pelzan-write-a1B2c3", ".store.json",
                            "store.json.tmp", ".store.json.pelzan-write-"})
    EXPECT_FALSE(is_write_temp_name(other, "store.json")) << other;
  EXPECT_FALSE(is_write_temp_name("..pelzan-write-a1B2c3", ""));
}

TEST(PartialDownloads, TheNameIsTheDestinationsWithAMarker) {
  EXPECT_EQ(partial_download_path("/m/model-q5.gguf"), fs::path("/m/model-q5.pelzan-download.tmp"));
  EXPECT_EQ(partial_download_path("/m/model-q5"), fs::path("/m/model-q5.pelzan-download.tmp"));
  EXPECT_TRUE(is_partial_download_name("model-q5.pelzan-download.tmp"));
  for (const char* other : {"model-q5.tmp", "notes.tmp", ".pelzan-download.tmp", "model-q5.pelzan-download",
                            "model-q5.pelzan-download.tmp.mine", "model-q5.gguf"})
    EXPECT_FALSE(is_partial_download_name(other)) << other;
}

// The clean-up takes what the predicate names and is older than the start, unless a process
// holds a lock on it (a download still writing there).
TEST(WriteLeftovers, OnlyOldUnlockedFilesTheCallerNamesAreRemoved) {
  const fs::path dir = testsupport::make_temp_dir("files");
  const auto start = fs::file_time_type::clock::now();
  for (const char* name : {"old.left", "locked.left", "new.left", "old.kept"}) {
    testsupport::write_file(dir / name, "x");
    fs::last_write_time(dir / name, start - std::chrono::minutes(1));
  }
  fs::last_write_time(dir / "new.left", start + std::chrono::seconds(5));
  const int held = ::open((dir / "locked.left").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto is_left = [](std::string_view name) { return name.ends_with(".left"); };

  EXPECT_EQ(remove_write_leftovers(dir, is_left, start), std::vector<fs::path>{dir / "old.left"});
  for (const char* name : {"locked.left", "new.left", "old.kept"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
  ::close(held);  // the lock goes with its holder
  EXPECT_EQ(remove_write_leftovers(dir, is_left, start), std::vector<fs::path>{dir / "locked.left"});
  fs::remove_all(dir);
}

// The clean-up never goes outside the folder: through another account's link at the folder (to a
// folder of the user's), or to a folder of another account, nothing is removed; in the folder, a
// link with a leftover's name and another account's file are left as they are; the user's own
// link to the user's own folder is followed.
TEST(WriteLeftovers, NothingOutsideTheFolderOrOfAnotherAccountIsRemoved) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  const fs::path root = testsupport::make_temp_dir("files");
  const fs::path mine = root / "victim-folder";
  const auto start = fs::file_time_type::clock::now();
  const auto old_file = [&](const fs::path& path) {
    testsupport::write_file(path, "x");
    fs::last_write_time(path, start - std::chrono::minutes(1));
  };
  old_file(mine / "a.left");
  const auto is_left = [](std::string_view name) { return name.ends_with(".left"); };
  ASSERT_TRUE(testsupport::make_foreign_link(mine, root / "theirs-link"));
  EXPECT_TRUE(remove_write_leftovers(root / "theirs-link", is_left, start).empty());
  const fs::path their_dir = root / "their-folder";
  old_file(their_dir / "b.left");
  ASSERT_EQ(::chown(their_dir.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  EXPECT_TRUE(remove_write_leftovers(their_dir, is_left, start).empty());
  const fs::path data = root / "data";
  fs::create_directory(data);
  fs::create_symlink(mine / "a.left", data / "c.left");
  old_file(data / "d.left");
  ASSERT_EQ(::chown((data / "d.left").c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
  EXPECT_TRUE(remove_write_leftovers(data, is_left, start).empty());
  EXPECT_TRUE(fs::is_symlink(data / "c.left"));
  EXPECT_TRUE(fs::exists(data / "d.left"));
  EXPECT_TRUE(fs::exists(mine / "a.left"));
  EXPECT_TRUE(fs::exists(their_dir / "b.left"));
  fs::create_symlink(mine, root / "own-link");
  EXPECT_EQ(remove_write_leftovers(root / "own-link", is_left, start), std::vector<fs::path>{root / "own-link" / "a.left"});
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelzan::core
