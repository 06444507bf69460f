// A history.db that SQLite cannot use is moved aside with its journal, byte for byte, one
// warning names both paths, the notice waits once for the user, and the next dictation is
// recorded in a new file; what is not damage (a folder at the path, a file that can only be
// read) is left alone; another account's file at history.db or a journal name is never opened.
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "fixture.hpp"
#include "core/store_file.hpp"
#include "support/foreign_file.hpp"
#include "support/log_capture.hpp"

namespace pelzan::history::test {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// Files of the history's folder whose names begin with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class DamagedHistoryTest : public HistoryTest {
 protected:
  int set_aside_calls_ = 0;
  int unusable_calls_ = 0;

  void SetUp() override {
    HistoryTest::SetUp();
    install_services({clock_, sync_, tap_, [this] { ++sync_changed_; }, [this] { ++set_aside_calls_; },
                      [this] { ++unusable_calls_; }});
    (void)take_set_aside_notice();
    (void)take_unusable_notice();
    reset_history_file_checks_for_tests();
  }

  fs::path dir() const { return db_path().parent_path(); }

  // A real history with `n` records, written through the program, then closed.
  std::string history_bytes(int n) {
    for (int i = 0; i < n; ++i) add(local_ms(2024, 6, 1) + i, std::string(300, static_cast<char>('a' + i % 26)));
    return read_file(db_path());
  }

  NewHistoryRecord dictation() const { return {"after the damage", 2, 3, static_cast<std::uint64_t>(local_ms(2024, 6, 15, 14)), std::nullopt}; }
};

struct DamageCase {
  const char* name;
  const char* error;  // a part of the reason the warning and the notice give
  // Makes the file's bytes (it may use the program to write a real history first).
  std::function<std::string()> make;
};

TEST_F(DamagedHistoryTest, AFileSqliteCannotUseIsKeptAsideWithItsJournalAndTheNextDictationIsRecorded) {
  const std::vector<DamageCase> cases = {
      {"text file", "file is not a database", [] { return std::string("notes, not a database\n") + std::string(5000, 'x'); }},
      {"random bytes", "file is not a database", [] { return random_bytes(3 << 20); }},
      {"cut short", "malformed",
       [this] {
         const std::string whole = history_bytes(120);
         return whole.substr(0, whole.size() / 2);
       }},
      {"foreign schema", "table history has no column timestamp",
       [this] {
         exec("CREATE TABLE history (id TEXT PRIMARY KEY, text TEXT); INSERT INTO history VALUES ('1', 'kept')");
         return read_file(db_path());
       }},
      {"history is a view", "history is a view",
       [this] {
         exec("CREATE TABLE notes (x); CREATE VIEW history AS SELECT x AS id FROM notes");
         return read_file(db_path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    const std::string bytes = c.make();
    write_file(db_path(), bytes);
    // A journal SQLite does not take as hot (its first byte is zero), so it is still there when
    // the file goes aside, and must not stay beside the new one.
    const std::string journal = std::string("\0a stale journal", 16);
    write_file(fs::path(db_path().string() + "-journal"), journal);
    set_aside_calls_ = 0;
    reset_history_file_checks_for_tests();  // as in a new run: the first open reads the file whole

    testsupport::LogCapture log("pelzan::history");
    auto added = add_history_record(dictation());
    ASSERT_TRUE(added) << added.error();

    const auto kept = files_starting(dir(), "history.db.damaged-");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].filename(), "history.db.damaged-20240615-063000");
    EXPECT_EQ(kept[1].filename(), "history.db.damaged-20240615-063000-journal");
    EXPECT_EQ(read_file(kept[0]), bytes) << "the damaged file is kept byte for byte";
    EXPECT_EQ(read_file(kept[1]), journal);
    EXPECT_FALSE(fs::exists(db_path().string() + "-journal"));

    const auto warnings = log.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(db_path().string()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(kept[0].string()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.error), std::string::npos) << warnings[0];

    // The user is told once.
    EXPECT_EQ(set_aside_calls_, 1);
    auto notice = take_set_aside_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->path, db_path());
    EXPECT_EQ(notice->kept_as, kept[0]);
    EXPECT_NE(notice->error.find(c.error), std::string::npos) << notice->error;
    EXPECT_FALSE(take_set_aside_notice());

    // The dictation is in the new file, and later commands use it as it is.
    auto count = get_history_count();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);
    auto listed = load_history();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].content, "after the damage");
    EXPECT_TRUE(get_full_stats());
    EXPECT_EQ(files_starting(dir(), "history.db.damaged-").size(), 2u);
    EXPECT_EQ(set_aside_calls_, 1);
  }
}

// A kept name already taken is not written over: the next free one is used.
TEST_F(DamagedHistoryTest, ATakenKeptNameIsNotReplaced) {
  fs::create_directories(dir());
  write_file(dir() / "history.db.damaged-20240615-063000", "an earlier damaged file");
  write_file(db_path(), "not a database either");
  ASSERT_TRUE(add_history_record(dictation()));
  EXPECT_EQ(read_file(dir() / "history.db.damaged-20240615-063000"), "an earlier damaged file");
  EXPECT_EQ(read_file(dir() / "history.db.damaged-20240615-063000-2"), "not a database either");
}

// What cannot be opened at all is left as it is, every open answers its error, and the user is
// told once per run (a new run tells again, since nothing is recorded meanwhile).
TEST_F(DamagedHistoryTest, WhatCannotBeOpenedAtThePathIsLeftAloneAndToldOncePerRun) {
  struct Case {
    const char* name;
    const char* error;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a folder", "is a folder",
       [this] {
         fs::create_directories(db_path() / "inside");
         write_file(db_path() / "inside" / "a file", "kept");
       }},
      {"a device", "is not a regular file", [this] { fs::create_symlink("/dev/null", db_path()); }},
      {"a FIFO", "is not a regular file", [this] { ASSERT_EQ(::mkfifo(db_path().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.make();
    for (int run = 0; run < 2; ++run) {
      unusable_calls_ = 0;
      reset_history_file_checks_for_tests();
      for (int i = 0; i < 2; ++i) {
        auto added = add_history_record(dictation());
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().starts_with("Failed to open database: ")) << added.error();
        EXPECT_NE(added.error().find(c.error), std::string::npos) << added.error();
        EXPECT_FALSE(get_history_count());
      }
      EXPECT_EQ(unusable_calls_, 1);
      auto notice = take_unusable_notice();
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->path, db_path());
      EXPECT_NE(notice->error.find(c.error), std::string::npos) << notice->error;
      EXPECT_FALSE(take_unusable_notice());
    }
    EXPECT_TRUE(files_starting(dir(), "history.db.damaged-").empty());
    EXPECT_EQ(set_aside_calls_, 0);
    EXPECT_FALSE(take_set_aside_notice());
    EXPECT_FALSE(fs::exists(dir() / "history.db-journal"));
    if (fs::is_directory(db_path())) {
      EXPECT_EQ(read_file(db_path() / "inside" / "a file"), "kept");
    }
  }
}

TEST_F(DamagedHistoryTest, AFileThatCannotBeOpenedIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a file without read permission; this case needs another user";
  fs::create_directories(dir());
  write_file(db_path(), "not a database, and not readable");
  fs::permissions(db_path(), fs::perms::none);
  EXPECT_FALSE(add_history_record(dictation()));
  EXPECT_FALSE(add_history_record(dictation()));
  EXPECT_EQ(unusable_calls_, 1);
  EXPECT_TRUE(take_unusable_notice());
  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(db_path()), "not a database, and not readable");
  EXPECT_TRUE(files_starting(dir(), "history.db.damaged-").empty());
}

// A file that can only be read keeps its schema untouched: reads work, writes answer the
// database's error, nothing is set aside.
TEST_F(DamagedHistoryTest, AFileThatCanOnlyBeReadOpensReadOnly) {
  add(local_ms(2024, 6, 1), "one");
  add(local_ms(2024, 6, 2), "two");
  const std::string before = read_file(db_path());
  const std::string uri = "file:" + db_path().string() + "?mode=ro";
  testsupport::LogCapture log("pelzan::history");
  auto db = open_history_db_at(uri, *sync_, {});
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(db->read_only());
  auto q = db->prepare("SELECT COUNT(*) FROM history");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->step().value_or(false));
  EXPECT_EQ(q->column_int(0), 2);
  auto write = db->exec("DELETE FROM history");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().find("readonly"), std::string::npos) << write.error();
  EXPECT_EQ(read_file(db_path()), before);
  EXPECT_TRUE(files_starting(dir(), "history.db.damaged-").empty());
}

// ---- files of another account --------------------------------------------------------------------

// Another account's database at history.db (through a link or a hard link): it is never opened.
// The link itself goes aside before SQLite opens anything, with one warning and the user's
// notice, a new database of the user's own is begun where the dictation is recorded, and the
// other file keeps every byte, its owner and its mode. Another account's file at a journal name
// goes aside alone, and the user's history opens without it.
TEST_F(DamagedHistoryTest, AFileOfAnotherAccountIsNeverOpenedAndTheDictationIsTheUsersOwn) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    std::string suffix;  // the name that holds another account's file: "" (history.db), "-wal", …
    bool hard_link;
  };
  const Case cases[] = {{"history.db, a link", "", false},
                        {"history.db, a hard link", "", true},
                        {"history.db-wal, a link", "-wal", false},
                        {"history.db-journal, a link", "-journal", false}};
  const fs::path other = root_ / "other-account";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::remove_all(other);
    fs::create_directories(other);
    reset_history_file_checks_for_tests();
    // Their history, a real one with their dictations, in their own folder.
    const fs::path theirs = other / ("history.db" + c.suffix);
    const std::string their_bytes = history_bytes(3);
    ASSERT_TRUE(testsupport::write_foreign_file(theirs, their_bytes));
    fs::remove(db_path());
    // The user's own history beside a journal name of theirs.
    if (!c.suffix.empty()) add(local_ms(2024, 6, 2), "the user's own");
    const fs::path at = db_path().string() + c.suffix;
    if (c.hard_link)
      fs::create_hard_link(theirs, at);
    else
      fs::create_symlink(theirs, at);
    const auto before = testsupport::file_state(theirs);
    set_aside_calls_ = 0;
    reset_history_file_checks_for_tests();

    testsupport::LogCapture log("pelzan::history");
    auto added = add_history_record(dictation());
    ASSERT_TRUE(added) << added.error();

    const auto kept = files_starting(dir(), "history.db" + c.suffix + ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::is_symlink(kept[0]), !c.hard_link) << "the link itself went aside";
    EXPECT_EQ(testsupport::file_state(theirs), before) << "another account's file was changed";
    const auto warnings = log.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string_view cause = c.hard_link ? core::kForeignFileCause : core::kForeignLinkCause;
    EXPECT_TRUE(warnings[0].starts_with(at.string() + " is " + std::string(cause))) << warnings[0];
    EXPECT_NE(warnings[0].find(kept[0].string()), std::string::npos) << warnings[0];

    // The user's own file holds the dictation; theirs does not show.
    EXPECT_FALSE(fs::is_symlink(db_path()));
    EXPECT_EQ(testsupport::file_state(db_path()).owner, ::geteuid());
    auto listed = load_history();
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> expected = {"after the damage"};
    if (!c.suffix.empty()) expected.push_back("the user's own");
    EXPECT_EQ(contents(*listed), expected);

    // history.db itself is told to the user once, as a history begun anew; a journal name alone is not.
    auto notice = take_set_aside_notice();
    if (c.suffix.empty()) {
      EXPECT_EQ(set_aside_calls_, 1);
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->kept_as, kept[0]);
      EXPECT_TRUE(notice->error.starts_with(cause)) << notice->error;
    } else {
      EXPECT_EQ(set_aside_calls_, 0);
      EXPECT_FALSE(notice);
    }
    clock_->advance(std::chrono::milliseconds(1));  // a distinct id
    auto again = add_history_record(dictation());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(files_starting(dir(), "history.db" + c.suffix + ".damaged-").size(), 1u);
    EXPECT_EQ(testsupport::file_state(theirs), before);
  }
}

// "User Data" itself replaced (another account's link to a folder of its own, a file): nothing is
// made through it; it goes aside and the history is made anew in a private folder of the user's.
// The user's own link to nowhere (a drive not mounted yet) is left for the user: nothing is kept
// until it leads somewhere, and it is told once. When the way to the data folder runs through
// another account's link, which is not the data folder's to move, nothing is kept either: every
// add answers why, nothing appears in the other account's folder, and the folder is told once.
TEST_F(DamagedHistoryTest, UserDataReachedThroughWhatAnotherAccountLeftMakesNothingThere) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  const fs::path theirs = root_ / "theirs";
  testsupport::ForeignFolder their_folder(theirs);
  ASSERT_TRUE(their_folder.made());
  const auto their_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(theirs)) out.push_back(e.path());
    return out;
  };
  struct Told {
    fs::path dir, blocker;
  };
  std::vector<Told> told;
  core::set_unusable_folder_hook([&told](const fs::path& dir, const fs::path& blocker, const std::string&) {
    told.push_back({dir, blocker});
    return std::string("nothing can be kept");
  });
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
  };
  const Case cases[] = {
      {"another account's link to its folder", [&](const fs::path& at) { return testsupport::make_foreign_link(theirs, at); }},
      {"a file", [](const fs::path& at) {
         write_file(at, "not a folder");
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir().parent_path());
    for (const auto& old : files_starting(dir().parent_path(), "User Data.damaged-")) fs::remove(old);
    ASSERT_TRUE(c.make(dir()));
    reset_history_file_checks_for_tests();
    auto added = add_history_record(dictation());
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir()))) << "a new folder of the user's";
    EXPECT_EQ(fs::symlink_status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(files_starting(dir().parent_path(), "User Data.damaged-").size(), 1u);
    EXPECT_EQ(testsupport::file_state(db_path()).owner, ::geteuid());
    EXPECT_TRUE(their_files().empty());
    EXPECT_EQ(unusable_calls_, 0);
  }
  EXPECT_TRUE(told.empty());

  // The user's own link to nowhere stays; once it leads to a folder, the history is kept there.
  fs::remove_all(dir());
  for (const auto& old : files_starting(dir().parent_path(), "User Data.damaged-")) fs::remove(old);
  fs::create_symlink(root_ / "gone", dir());
  reset_history_file_checks_for_tests();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = add_history_record(dictation());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to open database: " + dir().string() +
                                            " is a link that leads nowhere"))
        << refused.error();
  }
  EXPECT_TRUE(fs::is_symlink(dir()));
  EXPECT_TRUE(files_starting(dir().parent_path(), "User Data.damaged-").empty());
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].dir, dir());
  told.clear();
  fs::create_directory(root_ / "gone");
  fs::permissions(root_ / "gone", fs::perms::owner_all);
  reset_history_file_checks_for_tests();
  auto kept = add_history_record(dictation());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(fs::exists(root_ / "gone" / "history.db"));
  fs::remove(dir());

  // The data folder's parent is another account's link: nothing to move, nothing made.
  fs::remove_all(root_ / "data");
  ASSERT_TRUE(testsupport::make_foreign_link(theirs, root_ / "data"));
  reset_history_file_checks_for_tests();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = add_history_record(dictation());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to open database: " + (root_ / "data" / "pelzan").string() +
                                            " is reached through a link made by another account"))
        << refused.error();
  }
  EXPECT_TRUE(their_files().empty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].dir, root_ / "data" / "pelzan");
  EXPECT_EQ(told[0].blocker, root_ / "data");
  EXPECT_EQ(unusable_calls_, 0) << "told as the folder, not again as the history";
  core::set_unusable_folder_hook({});
  fs::remove(root_ / "data");
}

// The user's own link to the user's own history is the history, as before: read and written
// through, nothing set aside.
TEST_F(DamagedHistoryTest, ALinkOfTheUsersOwnIsTheHistory) {
  add(local_ms(2024, 6, 2), "kept elsewhere");
  const fs::path elsewhere = root_ / "elsewhere" / "history.db";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(db_path(), elsewhere);
  fs::create_symlink(elsewhere, db_path());
  reset_history_file_checks_for_tests();
  testsupport::LogCapture log("pelzan::history");
  ASSERT_TRUE(add_history_record(dictation()));
  EXPECT_TRUE(fs::is_symlink(db_path()));
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
  EXPECT_TRUE(files_starting(dir(), "history.db.damaged-").empty());
  auto listed = load_history();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(contents(*listed), (std::vector<std::string>{"after the damage", "kept elsewhere"}));
}

}  // namespace
}  // namespace pelzan::history::test
