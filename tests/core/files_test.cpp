// The shared writer of whole files: every write has a temporary file of its own, so writers
// never mix their bytes, and a given temporary name that is taken is never written into.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/env.hpp"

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

TEST(WriteFileAtomically, TheDefaultTemporaryNameIsKnownByItsShape) {
  EXPECT_TRUE(is_write_temp_name(".store.json.a1B2c3", "store.json"));
  for (const char* other : {".store.json.a1B2c", ".store.json.a1B2c3d", "store.json.a1B2c3", ".store.json.a1.2c3",
                            ".other.json.a1B2c3", ".store.json"})
    EXPECT_FALSE(is_write_temp_name(other, "store.json")) << other;
  EXPECT_FALSE(is_write_temp_name(".a1B2c3", ""));
}

}  // namespace
}  // namespace pelzan::core
