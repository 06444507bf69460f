// The shared writer of whole files: every write has a temporary file of its own, so writers
// never mix their bytes, a given temporary name that is taken is never written into, and the
// program's own temporary names are told apart from a user's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

}  // namespace
}  // namespace pelzan::core
