// The real program started without a desktop (the headless back end) on a data directory whose
// preferences file is damaged: it runs, and the damaged bytes are kept beside the new file.
#include <gtest/gtest.h>

#include "e2e/support/sandbox.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

TEST(HeadlessStart, RunsOnADamagedPreferencesFileAndKeepsItsBytes) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  const fs::path file = box.app_data_dir() / "pelzan-settings.json";
  const std::string damaged = std::string("{\"reviewBeforePaste\": false, \"startCue\": tr") + std::string(16, '\0');
  testsupport::write_file(file, damaged);

  auto env = box.program_env("", {});
  env.push_back("PELZAN_BACKEND=headless");
  env.push_back("XDG_RUNTIME_DIR=" + box.runtime_dir().string());
  auto program = Process::start({program_path().string()}, env, box.work_dir(), box.program_output());
  ASSERT_TRUE(program) << program.error();
  LogWatch log;
  log.add(box.program_output());
  // The whole set-up has run once its closing line is written; the store's line comes before it.
  ASSERT_TRUE(log.wait_for("[STARTUP] ===== Setup 阶段完成", Millis(30000))) << log.tail();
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

}  // namespace
}  // namespace pelzan::e2e
