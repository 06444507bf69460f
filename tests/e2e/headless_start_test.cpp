// The real program started without a desktop (the headless back end): on a data directory whose
// preferences file is damaged it runs, and the damaged bytes are kept beside the new file; and
// its start-up makes the autostart entry agree with the configuration's switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace pelzan::e2e
