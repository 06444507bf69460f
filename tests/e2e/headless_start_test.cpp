// The real program started without a desktop (the headless back end): on a data directory whose
// preferences file is damaged it runs, and the damaged bytes are kept beside the new file; its
// start-up makes the autostart entry agree with the configuration's switch; what it keeps is the
// user's alone whatever the umask; and odd files at the stores' paths neither hold it up nor
// make it swell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "app/autostart.hpp"

#include "e2e/support/sandbox.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

// Starts the program in the sandbox (under the umask `umask` when given, as a user's shell
// would set it) and waits until its set-up has run.
std::expected<std::unique_ptr<Process>, std::string> start_headless(Sandbox& box, LogWatch& log,
                                                                    std::optional<std::string> umask = std::nullopt) {
  auto env = box.program_env("", {});
  env.push_back("PELZAN_BACKEND=headless");
  env.push_back("XDG_RUNTIME_DIR=" + box.runtime_dir().string());
  std::vector<std::string> argv = {program_path().string()};
  if (umask) argv.insert(argv.begin(), {"/bin/sh", "-c", "umask " + *umask + " && exec \"$0\" \"$@\""});
  auto program = Process::start(argv, env, box.home(), box.program_output());
  if (!program) return std::unexpected(program.error());
  log.add(box.program_output());
  // The whole set-up has run once its closing line is written.
  if (!log.wait_for("[STARTUP] ===== Setup 阶段完成", Millis(30000))) return std::unexpected("no end of set-up\n" + log.tail());
  return program;
}

TEST(HeadlessStart, RunsOnADamagedPreferencesFileAndKeepsItsBytes) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  const fs::path file = box.app_data_dir() / "pelzan-settings.json";
  const std::string damaged = std::string("{\"reviewBeforePaste\": false, \"startCue\": tr") + std::string(16, '\0');
  testsupport::write_file(file, damaged);

  LogWatch log;
  auto program = start_headless(box, log);
  ASSERT_TRUE(program) << program.error();
  // The store's line comes before the end of the set-up.
  EXPECT_TRUE((*program)->running()) << log.tail();
  EXPECT_EQ(log.lines_with("[Settings]").size(), 1u) << log.tail();
  (*program)->stop();

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(box.app_data_dir()))
    if (e.path().filename().string().starts_with("pelzan-settings.json.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u) << log.tail();
  EXPECT_EQ(testsupport::read_file(aside[0]), damaged);
  auto fresh = settings::parse_settings(testsupport::read_file(file));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->install_id.empty()) << "start-up wrote the defaults with a new install id";
}

// The switch on with no entry: start-up writes the entry for this program; off: it removes one;
// on a first start (no config.json) the switch's default holds: on, but off on sway, which reads
// no autostart folder.
TEST(HeadlessStart, StartUpMakesTheAutostartEntryAgreeWithTheSwitch) {
  struct Case {
    const char* name;
    std::optional<bool> auto_start;  // nothing: no config.json at all
    bool entry_before;
    bool entry_after;
    std::vector<std::string> env = {};
  };
  for (const Case& c : {Case{"on, no entry", true, false, true}, Case{"off, an entry", false, true, false},
                        Case{"off, no entry", false, false, false}, Case{"first start", std::nullopt, false, true},
                        Case{"first start on sway", std::nullopt, false, false, {"XDG_CURRENT_DESKTOP=sway"}}}) {
    SCOPED_TRACE(c.name);
    auto sandbox = Sandbox::create({.empty_data = !c.auto_start.has_value(), .program_env = c.env});
    ASSERT_TRUE(sandbox) << sandbox.error();
    auto& box = **sandbox;
    const fs::path entry = box.root() / "config" / "autostart" / "pelzan.desktop";
    if (c.auto_start) {
      const fs::path config = box.user_data_dir() / "config.json";
      auto json = nlohmann::json::parse(testsupport::read_file(config));
      json["autoStart"] = *c.auto_start;
      testsupport::write_file(config, json.dump(2));
    }
    if (c.entry_before) testsupport::write_file(entry, "[Desktop Entry]\nExec=/old/place/pelzan --autostart\n");

    LogWatch log;
    auto program = start_headless(box, log);
    ASSERT_TRUE(program) << program.error();
    (*program)->stop();
    ASSERT_EQ(fs::exists(entry), c.entry_after) << log.tail();
    if (c.entry_after) {
      EXPECT_EQ(testsupport::read_file(entry), app::autostart_desktop_entry(fs::canonical(program_path()).string()));
    }
  }
}

// Runs SQL on a database file of the test's own.
void sql(const fs::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A history.db SQLite cannot use, as a user's machine may have it: the program keeps it aside
// byte for byte at start, says so in one warning naming both paths, and begins a new database
// that the history reads (a record written to it is there at the next start).
TEST(HeadlessStart, KeepsADamagedHistoryAsideAndBeginsANewOne) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& db)> make;  // the damaged bytes
  };
  const std::vector<Case> cases = {
      {"a text file", [](const fs::path&) { return std::string("my notes\n") + std::string(20000, 'x'); }},
      {"64 MB of random bytes",
       [](const fs::path&) {
         std::mt19937_64 gen(11);
         std::string bytes(64u << 20, '\0');
         for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
           const std::uint64_t v = gen();
           std::memcpy(bytes.data() + i, &v, 8);
         }
         return bytes;
       }},
      {"cut short",
       [](const fs::path& db) {
         sql(db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
             "INSERT INTO history (id, timestamp, content, duration, word_count) "
             "SELECT i, 1700000000000 + i, printf('%.200c', 'w'), 1, 1 FROM n");
         const std::string whole = testsupport::read_file(db);
         return whole.substr(0, whole.size() / 2);
       }},
      {"a schema of another program",
       [](const fs::path& db) {
         fs::remove(db);
         sql(db, "CREATE TABLE history (id INTEGER PRIMARY KEY, url TEXT, visited INTEGER); INSERT INTO history (url) VALUES ('x')");
         return testsupport::read_file(db);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sandbox = Sandbox::create({});
    ASSERT_TRUE(sandbox) << sandbox.error();
    auto& box = **sandbox;
    const std::string damaged = c.make(box.history_db());
    testsupport::write_file(box.history_db(), damaged);

    LogWatch log;
    auto program = start_headless(box, log);
    ASSERT_TRUE(program) << program.error();
    auto warning = log.wait_for("began a new history database", Millis(20000));
    ASSERT_TRUE(warning) << log.tail();
    // The new file is made once the warning is out; the program ends after that.
    EXPECT_TRUE(log.wait_for("Database schema initialized", Millis(20000))) << log.tail();
    (*program)->stop();

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(box.user_data_dir()))
      if (e.path().filename().string().starts_with("history.db.damaged-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << log.tail();
    EXPECT_TRUE(testsupport::read_file(kept[0]) == damaged) << "the kept file differs from the damaged one";
    EXPECT_NE(warning->find(box.history_db().string()), std::string::npos) << *warning;
    EXPECT_NE(warning->find(kept[0].string()), std::string::npos) << *warning;
    EXPECT_EQ(log.lines_with("began a new history database").size(), 1u);

    // The new file is the program's history: a record written there is read at the next start
    // without another set-aside.
    auto rows = read_history(box.history_db());
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty());
    sql(box.history_db(), "INSERT INTO history (id, timestamp, content, duration, word_count) VALUES ('1', 1, 'kept', 1, 1)");
    fs::remove(box.program_output());
    LogWatch again;
    auto second = start_headless(box, again);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(again.wait_for("Database schema initialized", Millis(20000))) << again.tail();
    (*second)->stop();
    EXPECT_TRUE(again.lines_with("began a new history database").empty()) << again.tail();
    rows = read_history(box.history_db());
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].content, "kept");
  }
}

// ---- a person's data stays theirs ------------------------------------------------------------

// Every folder and file below the two data folders that group or others may use (links are not
// followed, and not counted: their own bits mean nothing).
std::vector<std::string> open_to_others(const Sandbox& box) {
  std::vector<std::string> out;
  for (const fs::path& root : {box.data_home() / "pelzan", box.app_data_dir()}) {
    std::vector<fs::path> all = {root};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) all.push_back(it->path());
    for (const auto& p : all) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      char mode[16];
      std::snprintf(mode, sizeof mode, " %o", static_cast<unsigned>(st.st_mode & 07777));
      if ((st.st_mode & 077) != 0) out.push_back(p.string() + mode);
    }
  }
  return out;
}

// A first start under a umask that lets others read (the usual 022) or even write (002): the
// folders the program makes are 0700 and its files 0600, the databases with their companions
// and the log included, while it runs and after it ended.
TEST(HeadlessStart, AFirstStartKeepsEveryDataFolderAndFileTheUsersAloneWhateverTheUmask) {
  for (const char* umask : {"022", "002"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    auto sandbox = Sandbox::create({.empty_data = true});
    ASSERT_TRUE(sandbox) << sandbox.error();
    auto& box = **sandbox;
    LogWatch log;
    auto program = start_headless(box, log, umask);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(log.wait_for("Database schema initialized", Millis(20000))) << log.tail();
    EXPECT_EQ(open_to_others(box), std::vector<std::string>{}) << "while it runs";
    (*program)->stop();
    for (const fs::path& made : {box.history_db(), box.program_log(), box.app_data_dir() / "pelzan-settings.json"})
      EXPECT_TRUE(fs::exists(made)) << made << " was not made: the walk would prove nothing\n" << log.tail();
    EXPECT_EQ(open_to_others(box), std::vector<std::string>{}) << "after the end";
    EXPECT_TRUE(log.lines_with("were open to other users").empty()) << "nothing of a first start needs narrowing";
  }
}

// The data folder of an earlier version, made under the umask (0755 folders, 0644 files): a
// start narrows it, says so once, and leaves alone what a link in it leads to.
TEST(HeadlessStart, AStartNarrowsTheOpenDataFolderOfAnEarlierVersion) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  testsupport::write_file(box.user_data_dir() / "recorder" / "audio" / "kept.wav", "RIFF");
  testsupport::write_file(box.app_data_dir() / "pelzan-memory.json", "{}");
  const fs::path outside = box.root() / "shared-notes.txt";
  testsupport::write_file(outside, "the user's notes for everyone");
  fs::create_symlink(outside, box.user_data_dir() / "notes-link");
  ::chmod(outside.c_str(), 0644);
  for (const fs::path& root : {box.data_home() / "pelzan", box.app_data_dir()}) {
    ::chmod(root.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }
  ASSERT_FALSE(open_to_others(box).empty());

  LogWatch log;
  auto program = start_headless(box, log);
  ASSERT_TRUE(program) << program.error();
  (*program)->stop();
  EXPECT_EQ(open_to_others(box), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("were open to other users").size(), 1u) << log.tail();
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "what a link leads to is not the program's";
  EXPECT_EQ(testsupport::read_file(box.user_data_dir() / "recorder" / "audio" / "kept.wav"), "RIFF");
}

// ---- odd files at the stores' paths ------------------------------------------------------------

// The peak resident size of a running process, in bytes.
std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return std::nullopt;
}

// A link to /dev/zero or a FIFO at a store's path: the start is not held up and does not swell,
// the file is left as it is, and the store says once that it could not be read.
TEST(HeadlessStart, AStoreFileThatIsNotARegularFileNeitherHoldsUpNorSwellsTheStart) {
  struct Store {
    const char* name;
    fs::path (*path)(const Sandbox&);
    const char* line;  // the store's line at start, or nothing when the start does not read it
  };
  const Store stores[] = {
      {"config.json", [](const Sandbox& b) { return b.user_data_dir() / "config.json"; }, "[Config]"},
      {"the preferences", [](const Sandbox& b) { return b.app_data_dir() / "pelzan-settings.json"; }, "[Settings]"},
      {"the session", [](const Sandbox& b) { return b.app_data_dir() / "pelzan-session.json"; }, "[pelzan]"},
      {"the update state", [](const Sandbox& b) { return b.user_data_dir() / "update_state.json"; }, nullptr},
  };
  struct Odd {
    const char* name;
    void (*make)(const fs::path&);
    bool (*still_there)(const fs::path&);
  };
  const Odd odds[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
  };
  for (const auto& store : stores) {
    for (const auto& odd : odds) {
      SCOPED_TRACE(std::string(odd.name) + " at " + store.name);
      auto sandbox = Sandbox::create({});
      ASSERT_TRUE(sandbox) << sandbox.error();
      auto& box = **sandbox;
      const fs::path path = store.path(box);
      fs::remove(path);
      odd.make(path);

      LogWatch log;
      auto program = start_headless(box, log);
      ASSERT_TRUE(program) << program.error();
      EXPECT_TRUE((*program)->running()) << log.tail();
      const auto peak = peak_resident_bytes((*program)->pid());
      ASSERT_TRUE(peak);
      EXPECT_LT(*peak, std::uint64_t{512} << 20) << "the start swelled";
      (*program)->stop();
      EXPECT_TRUE(odd.still_there(path)) << "the file was not left as it was";
      if (store.line) {
        const std::string needle = std::string(store.line) + " " + path.string() + " could not be read";
        EXPECT_EQ(log.lines_with(needle).size(), 1u) << needle << "\n" << log.tail();
      }
    }
  }
}

}  // namespace
}  // namespace pelzan::e2e
