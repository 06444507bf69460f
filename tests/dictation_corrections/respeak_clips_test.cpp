// Re-speak clips as real files in a private directory.
#include "dictation/respeak_clips.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/clock.hpp"
#include "support/env.hpp"

namespace pelzan::dictation {
namespace {

namespace fs = std::filesystem;

class Clips : public ::testing::Test {
 protected:
  fs::path root = testsupport::make_temp_dir("clips");
  testsupport::EnvVar runtime_dir{"XDG_RUNTIME_DIR", root.string()};
  core::FakeClock clock;
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Clips, SaveWritesThePrivateFilesAndDiscardRemovesThem) {
  auto dir = respeak_clip_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root / "pelzan");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto a = save_respeak_clip({82, 73, 70, 70, 0, 255}, clock);
  auto b = save_respeak_clip({}, clock);  // the same millisecond
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).filename().string().rfind("pelzan-respeak-" + std::to_string(::getpid()) + "-1700000000000-", 0), 0u);
  EXPECT_EQ(content(*a), std::string("RIFF\0\xff", 6));
  EXPECT_EQ(content(*b), "");
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(discard_respeak_clip(*a));
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_TRUE(discard_respeak_clip(*a));  // already gone
}

TEST_F(Clips, OnlyClipsOfTheClipDirectoryAreDiscarded) {
  auto dir = respeak_clip_dir();
  ASSERT_TRUE(dir);
  const std::string ok = "pelzan-respeak-1-2-3.wav";
  for (const std::string& p :
       {(*dir / "pelzan-respeak-1-2-3.wav.bak").string(), (root / ok).string(), ok, (*dir / "pelzan-respeak-...wav").string(),
        (*dir / "Pelzan-respeak-1-2-3.wav").string(), (*dir / "x" / ".." / ok).string()}) {
    auto r = discard_respeak_clip(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "not a re-speak clip") << p;
  }
}

TEST_F(Clips, AFileAtTheNextNameIsNeverOverwritten) {
  auto dir = respeak_clip_dir();
  ASSERT_TRUE(dir);
  const fs::path next = *dir / ("pelzan-respeak-" + std::to_string(::getpid()) + "-1700000000000-" +
                                std::to_string(peek_respeak_clip_counter()) + ".wav");
  { std::ofstream(next) << "planted"; }
  EXPECT_FALSE(save_respeak_clip({1, 2, 3}, clock));
  EXPECT_EQ(content(next), "planted");
  fs::remove(next);
  const fs::path link = *dir / ("pelzan-respeak-" + std::to_string(::getpid()) + "-1700000000000-" +
                                std::to_string(peek_respeak_clip_counter()) + ".wav");
  const fs::path target = root / "target";
  { std::ofstream(target) << "kept"; }
  fs::create_symlink(target, link);
  EXPECT_FALSE(save_respeak_clip({1}, clock));
  EXPECT_EQ(content(target), "kept");
}

}  // namespace
}  // namespace pelzan::dictation
