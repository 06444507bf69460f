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
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_file.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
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

  // The user's own link that leads nowhere yet (a drive not mounted): nothing is made where it
  // leads, at any level.
  fs::create_symlink(dir / "drive" / "data", dir / "mounted");
  for (const fs::path& through : {dir / "mounted" / "store.json", dir / "mounted" / "sub" / "store.json"}) {
    auto dangling = write_file_atomically_steps(through, "x", {.make_folder = true});
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().code, ENOTDIR);
  }
  EXPECT_EQ(make_own_folder(dir / "mounted" / "autostart"), ENOTDIR);
  EXPECT_FALSE(fs::exists(dir / "drive"));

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

unsigned entry_mode(const fs::path& p);

// What a folder holds, by name.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The test's hook for the life of one object.
class StepHook {
 public:
  explicit StepHook(WriteStepHook hook) { set_write_step_hook(std::move(hook)); }
  ~StepHook() { set_write_step_hook({}); }
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;
};

constexpr WriteStep kEverySwapStep[] = {WriteStep::CreateTemp, WriteStep::Write, WriteStep::Sync, WriteStep::Rename,
                                        WriteStep::SyncFolder};

std::string step_name(WriteStep step) {
  switch (step) {
    case WriteStep::CreateTemp: return "CreateTemp";
    case WriteStep::Write: return "Write";
    case WriteStep::Sync: return "Sync";
    case WriteStep::Rename: return "Rename";
    case WriteStep::SyncFolder: return "SyncFolder";
  }
  return "?";
}

// What another account puts at the folder's path once the user's folder is moved away: a folder
// of its own open to all, or a link it made to one.
enum class SwappedIn { Nothing, TheirFolder, TheirLink };

void swap_in(SwappedIn what, const fs::path& at, const fs::path& theirs) {
  switch (what) {
    case SwappedIn::Nothing:
      return;
    case SwappedIn::TheirFolder:
      ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
      ASSERT_EQ(::chown(at.c_str(), testsupport::kOtherAccount, testsupport::kOtherAccount), 0);
      ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
      return;
    case SwappedIn::TheirLink:
      ASSERT_TRUE(testsupport::make_foreign_link(theirs, at));
      return;
  }
}

// The folder of a write swapped for another account's between the check and each step, and the
// write failing at that step or not: the swapped-in folder gets nothing, what the write made is in
// the folder it opened (the user's, now at another name) or gone, and no temporary file is left in
// either. A failed write keeps the old file.
TEST(WriteFileAtomically, AFolderSwappedAtEachStepGetsNothingAndNoTemporaryFileIsLeft) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  for (const SwappedIn what : {SwappedIn::Nothing, SwappedIn::TheirFolder, SwappedIn::TheirLink})
    for (const WriteStep at : kEverySwapStep)
      for (const bool failing : {false, true})
        for (const bool given_temp : {false, true}) {
          SCOPED_TRACE(testing::Message() << "swapped in " << static_cast<int>(what) << " before " << step_name(at)
                                          << (failing ? ", which fails" : "") << (given_temp ? ", given temp" : ""));
          testsupport::TempDir dir("swap");
          const fs::path folder = dir.path() / "autostart", moved = dir.path() / "autostart.moved";
          const fs::path theirs = dir.path() / "theirs";
          fs::create_directories(folder);
          ::chmod(folder.c_str(), 0700);
          testsupport::ForeignFolder their_folder(theirs);
          ASSERT_TRUE(their_folder.made());
          ::chmod(theirs.c_str(), 0777);
          testsupport::write_file(folder / "pelzan.desktop", "old");
          int calls = 0;
          StepHook hook([&](WriteStep next) {
            ++calls;
            if (next != at) return 0;
            if (what != SwappedIn::Nothing) {
              fs::rename(folder, moved);
              swap_in(what, folder, theirs);
            }
            return failing ? EIO : 0;
          });
          WriteFileOptions options;
          if (given_temp) options.temp_path = folder / "given.tmp";
          auto written = write_file_atomically_steps(folder / "pelzan.desktop", "new", options);
          const fs::path users = what == SwappedIn::Nothing ? folder : moved;
          EXPECT_EQ(calls, failing ? static_cast<int>(at) + 1 : 5);
          if (failing) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().step, at);
            EXPECT_EQ(written.error().code, EIO);
          } else {
            EXPECT_TRUE(written);
          }
          // The old file until the rename; the new one after it, in the folder the write opened.
          const bool renamed = !failing || at == WriteStep::SyncFolder;
          EXPECT_EQ(names_in(users), std::set<std::string>{"pelzan.desktop"});
          EXPECT_EQ(testsupport::read_file(users / "pelzan.desktop"), renamed ? "new" : "old");
          EXPECT_TRUE(names_in(theirs).empty()) << "the other account's folder got something";
          if (what == SwappedIn::TheirFolder) {
            EXPECT_TRUE(names_in(folder).empty());
          }
        }
}

// A folder that is already not the user's when the write comes (swapped after its caller's
// check): nothing is written or removed there, whatever stands there; an export goes where the
// user asked but through another account's link.
TEST(WriteFileAtomically, AFolderThatIsNotTheUsersOwnOrOpenToOthersGetsNoStore) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& theirs)> make;
    bool export_written;
  };
  const Case cases[] = {
      {"another account's folder", [](const fs::path& at, const fs::path&) { swap_in(SwappedIn::TheirFolder, at, {}); },
       true},
      {"a link another account made", [](const fs::path& at, const fs::path& theirs) {
         swap_in(SwappedIn::TheirLink, at, theirs);
       }, false},
      {"the user's own link to another account's folder",
       [](const fs::path& at, const fs::path& theirs) { fs::create_symlink(theirs, at); }, true},
      {"the user's own folder open to all", [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
       }, true},
      {"the user's own folder its group can write", [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0770);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("swapped");
    const fs::path folder = dir.path() / "config", theirs = dir.path() / "theirs";
    testsupport::ForeignFolder their_folder(theirs);
    ASSERT_TRUE(their_folder.made());
    ::chmod(theirs.c_str(), 0777);
    c.make(folder, theirs);
    for (const bool make_folder : {false, true}) {
      auto refused = write_file_atomically_steps(folder / "store.json", "x", {.make_folder = make_folder});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().step, WriteStep::CreateTemp);
      EXPECT_EQ(refused.error().code, EPERM);
    }
    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_TRUE(names_in(theirs).empty());
    // An export is the user's choice of folder; only a link another account made keeps it out.
    auto exported = write_file_atomically(folder / "export.txt", "asked for", {.follow_umask = true});
    EXPECT_EQ(exported.has_value(), c.export_written);
    if (c.export_written) fs::remove(folder / "export.txt");
    EXPECT_TRUE(names_in(theirs).empty());
    // Nor is anything removed from it.
    testsupport::write_file(folder / "pelzan.desktop", "left there");
    EXPECT_EQ(remove_own_file(folder / "pelzan.desktop"), EPERM);
    EXPECT_EQ(testsupport::read_file(folder / "pelzan.desktop"), "left there");
    fs::remove(folder / "pelzan.desktop");
  }
}

// The real failures of a write, without a hook: each leaves the old file and no temporary file.
TEST(WriteFileAtomically, AFailedWriteLeavesNoTemporaryFile) {
  testsupport::TempDir dir("failed");
  const fs::path target = dir.path() / "store.json";
  testsupport::write_file(target, "old");
  auto unfilled = write_file_atomically_with(target, [](int) { return ENOSPC; });
  EXPECT_EQ(unfilled, std::unexpected(ENOSPC));
  fs::create_directories(dir.path() / "folder-at-name" / "inside");
  auto over_folder = write_file_atomically_steps(dir.path() / "folder-at-name", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().step, WriteStep::Rename);
  EXPECT_EQ(write_file_atomically(dir.path() / "elsewhere" / "store.json", "x", {.temp_path = dir.path() / "t.tmp"}),
            std::unexpected(EINVAL))
      << "a given temporary name must be beside the file";
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"folder-at-name", "store.json"}));
  EXPECT_EQ(testsupport::read_file(target), "old");
}

// The folders outside the data folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME and what is made in
// them): nothing is made in, or under, a folder another account owns or can write, whatever
// level; root's and the user's own closed folders, and sticky ones, are fine. A refusal is told
// once, naming what stands in the way.
TEST(PrivateFiles, NothingIsMadeOutsideTheDataFoldersInsideAFolderAnotherAccountCanWrite) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Told {
    fs::path dir, blocker;
    std::string cause;
  };
  std::vector<Told> told;
  set_unusable_folder_hook([&](const fs::path& dir, const fs::path& blocker, const std::string& cause) {
    told.push_back({dir, blocker, cause});
    return std::string();
  });
  struct Case {
    const char* name;
    uid_t owner;      // of the folder "outer", in which the configuration folder lies
    mode_t mode;      // its mode
    bool existing;    // whether the configuration folder is there already (the user's own, 0700)
    bool made;
  };
  constexpr uid_t me = 0, them = testsupport::kOtherAccount;
  const Case cases[] = {
      {"the user's own closed folder", me, 0755, false, true},
      {"the user's own sticky folder open to all", me, 01777, false, true},
      {"the user's own folder open to all", me, 0777, false, false},
      {"the user's own folder its group can write", me, 0775, false, false},
      {"the user's own folder others can write", me, 0757, false, false},
      {"another account's closed folder", them, 0755, false, false},
      {"another account's closed folder, the configuration folder the user's own", them, 0755, true, false},
      {"another account's sticky folder", them, 01777, false, false},
      {"another account's folder open to all", them, 0777, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    testsupport::TempDir dir("outside");
    const fs::path outer = dir.path() / "outer", config = outer / "config";
    fs::create_directories(outer);
    if (c.existing) {
      fs::create_directory(config);
      ::chmod(config.c_str(), 0700);
    }
    ASSERT_EQ(::chown(outer.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(outer.c_str(), c.mode), 0);
    // The configuration folder itself (mimeapps.list), one level down (the autostart entry), and
    // the same reached through the user's own link.
    fs::create_symlink(config, dir.path() / "link");
    for (const fs::path& wanted : {config, config / "autostart", dir.path() / "link" / "applications"}) {
      SCOPED_TRACE(wanted.string());
      EXPECT_EQ(make_own_folder(wanted), c.made ? 0 : EPERM);
    }
    if (c.made) {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(entry_mode(config / "autostart"), 0700u);
      EXPECT_EQ(entry_mode(config / "applications"), 0700u);
      continue;
    }
    EXPECT_EQ(names_in(config), std::set<std::string>{}) << "something was made inside";
    EXPECT_EQ(fs::exists(config), c.existing) << "the folder was made";
    // Told once per folder refused, each naming the folder that stands in the way.
    ASSERT_EQ(told.size(), 3u);
    for (const auto& t : told) {
      EXPECT_EQ(t.blocker, outer) << t.dir;
      EXPECT_NE(t.cause.find(outer.string()), std::string::npos) << t.cause;
    }
    EXPECT_EQ(make_own_folder(config / "autostart"), EPERM);
    EXPECT_EQ(told.size(), 3u) << "told again";
  }
  // The folder itself open to another account.
  for (const auto& [owner, mode] : {std::pair{them, mode_t{0700}}, std::pair{me, mode_t{0777}}}) {
    testsupport::TempDir dir("outside-itself");
    const fs::path config = dir.path() / "config";
    fs::create_directory(config);
    ASSERT_EQ(::chown(config.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(config.c_str(), mode), 0);
    EXPECT_EQ(make_own_folder(config), EPERM);
    EXPECT_EQ(make_own_folder(config / "autostart"), EPERM);
    EXPECT_TRUE(names_in(config).empty());
  }
  set_unusable_folder_hook({});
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
