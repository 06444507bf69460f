// The real program started on the headless back end removes the temporary files that earlier
// interrupted writes of its stores and interrupted model downloads left, each with a log line,
// and leaves alone a user's files of similar names and a partial file a download still writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "core/files.hpp"
#include "e2e/support/sandbox.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {
namespace {

// A file by the name the shared writer gives a write of `store`, as a kill mid-write leaves it.
fs::path interrupted_write(const fs::path& store) {
  std::string name = core::write_temp_template(store);
  const int fd = ::mkstemp(name.data());
  EXPECT_GE(fd, 0) << name;
  if (fd >= 0) ::close(fd);
  testsupport::write_file(name, std::string(4096, 'x'));
  return name;
}

TEST(LeftoversStart, AStartRemovesWhatInterruptedWritesAndDownloadsLeft) {
  auto sandbox = Sandbox::create({});
  ASSERT_TRUE(sandbox) << sandbox.error();
  auto& box = **sandbox;
  const fs::path user = box.user_data_dir();
  const fs::path app = box.app_data_dir();
  const fs::path models = user / "models";
  fs::create_directories(models);
  std::vector<fs::path> leftovers = {interrupted_write(user / "config.json"), interrupted_write(user / "config.json"),
                                     interrupted_write(app / "pelzan-settings.json"),
                                     core::partial_download_path(models / "ggml-small.bin")};
  testsupport::write_file(leftovers.back(), std::string(1 << 20, 'm'));  // a download killed midway
  const fs::path memory_temp = app / "pelzan-memory.1b2c3d4e-0000-4000-8000-00000000abcd.tmp";
  testsupport::write_file(memory_temp, "{ half");
  leftovers.push_back(memory_temp);

  // A user's files, named like the program's temporary files of every earlier kind.
  const std::vector<fs::path> users = {user / ".config.json.backup", user / ".config.json.Ab12Cd", user / "notes.tmp",
                                       user / "config.json.mine",     app / "pelzan-settings.json.tmp",
                                       app / ".pelzan-settings.json.QwErTy", app / "pelzan-memory.mine.tmp",
                                       models / "notes.tmp",          models / "ggml-small.tmp"};
  for (const auto& p : users) testsupport::write_file(p, "the user's");
  // Written "later" than the start, as by a process that runs beside this one.
  const fs::path later = user / ".config.json.pelzan-write-L8t3r0";
  testsupport::write_file(later, "being written");
  fs::last_write_time(later, fs::file_time_type::clock::now() + std::chrono::hours(1));
  // A partial download that another process still writes: it holds the file's lock.
  const fs::path downloading = core::partial_download_path(models / "ggml-base.bin");
  testsupport::write_file(downloading, "half a model");
  fs::last_write_time(downloading, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  const int held = ::open(downloading.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto env = box.program_env("", {});
  env.push_back("PELZAN_BACKEND=headless");
  env.push_back("XDG_RUNTIME_DIR=" + box.runtime_dir().string());
  auto program = Process::start({program_path().string()}, env, box.home(), box.program_output());
  ASSERT_TRUE(program) << program.error();
  LogWatch log;
  log.add(box.program_output());
  ASSERT_TRUE(log.wait_for("[STARTUP] ===== Setup 阶段完成", Millis(30000))) << log.tail();
  (*program)->stop();
  ::close(held);

  for (const auto& p : leftovers) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(log.lines_with("[STARTUP] removed " + p.string() + ", left by an interrupted").size(), 1u) << p;
  }
  EXPECT_EQ(log.lines_with("[STARTUP] removed ").size(), leftovers.size()) << log.tail();
  EXPECT_EQ(log.lines_with("left by an interrupted download").size(), 1u) << log.tail();
  for (const auto& p : users) EXPECT_EQ(testsupport::read_file(p), "the user's") << p;
  EXPECT_EQ(testsupport::read_file(later), "being written");
  EXPECT_EQ(testsupport::read_file(downloading), "half a model");
}

}  // namespace
}  // namespace pelzan::e2e
