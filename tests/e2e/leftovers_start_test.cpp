// The real program started on the headless back end removes the temporary files that earlier
// interrupted writes of its stores left, and leaves a user's files of similar names alone.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/support/sandbox.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

TEST(LeftoversStart, AStartRemovesWhatInterruptedWritesLeft) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  const fs::path user = box.user_data_dir();
  const fs::path app = box.app_data_dir();
  const std::vector<fs::path> leftovers = {user / ".config.json.Ab12Cd", user / ".config.json.x9Y8z7",
                                           app / "pelzan-memory.1b2c3d4e-0000-4000-8000-00000000abcd.tmp",
                                           app / ".pelzan-settings.json.QwErTy", app / "pelzan-settings.json.tmp"};
  for (const auto& p : leftovers) testsupport::write_file(p, std::string(4096, 'x'));
  const std::vector<fs::path> users = {user / ".config.json.mine", app / "pelzan-memory.mine.tmp", app / "my-notes.json.tmp"};
  for (const auto& p : users) testsupport::write_file(p, "the user's");
  // Written "later" than the start, as by a process that runs beside this one.
  const fs::path later = app / ".pelzan-memory.json.L8t3r0";
  testsupport::write_file(later, "being written");
  fs::last_write_time(later, fs::file_time_type::clock::now() + std::chrono::hours(1));

  auto env = box.program_env("", {});
  env.push_back("PELZAN_BACKEND=headless");
  env.push_back("XDG_RUNTIME_DIR=" + box.runtime_dir().string());
  auto program = Process::start({program_path().string()}, env, box.home(), box.program_output());
  ASSERT_TRUE(program) << program.error();
  LogWatch log;
  log.add(box.program_output());
  ASSERT_TRUE(log.wait_for("[STARTUP] ===== Setup 阶段完成", Millis(30000))) << log.tail();
  (*program)->stop();

  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(log.lines_with("left by an interrupted write").size(), leftovers.size()) << log.tail();
  for (const auto& p : users) EXPECT_EQ(testsupport::read_file(p), "the user's") << p;
  EXPECT_EQ(testsupport::read_file(later), "being written");
}

}  // namespace
}  // namespace pelzan::e2e
