// The real program started without a desktop (the headless back end): on a data directory whose
// preferences file is damaged it runs, and the damaged bytes are kept beside the new file; and
// its start-up makes the autostart entry agree with the configuration's switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <random>

#include "app/autostart.hpp"

#include "e2e/support/sandbox.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

// Starts the program in the sandbox and waits until its set-up has run.
std::expected<std::unique_ptr<Process>, std::string> start_headless(Sandbox& box, LogWatch& log) {
  auto env = box.program_env("", {});
  env.push_back("PELZAN_BACKEND=headless");
  env.push_back("XDG_RUNTIME_DIR=" + box.runtime_dir().string());
  auto program = Process::start({program_path().string()}, env, box.home(), box.program_output());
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
// on a first start (no config.json) the switch's default, on, holds.
TEST(HeadlessStart, StartUpMakesTheAutostartEntryAgreeWithTheSwitch) {
  struct Case {
    const char* name;
    std::optional<bool> auto_start;  // nothing: no config.json at all
    bool entry_before;
    bool entry_after;
  };
  for (const Case& c : {Case{"on, no entry", true, false, true}, Case{"off, an entry", false, true, false},
                        Case{"off, no entry", false, false, false}, Case{"first start", std::nullopt, false, true}}) {
    SCOPED_TRACE(c.name);
    auto sandbox = Sandbox::create({.empty_data = !c.auto_start.has_value()});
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

}  // namespace
}  // namespace pelzan::e2e
