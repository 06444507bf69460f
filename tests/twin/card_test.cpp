// The share card picture: the checks of the handed-over text and the file that is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base64.hpp"
#include "support/env.hpp"
#include "support/faults.hpp"
#include "support/foreign_file.hpp"
#include "twin/twin.hpp"

namespace pelzan::twin {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR rest of the picture";

class Card : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("card");
  void TearDown() override { fs::remove_all(root_); }
};

TEST_F(Card, TheTextIsCheckedBeforeAnythingIsWritten) {
  const std::string png64 = core::base64_encode(kPng);
  const std::string target = (root_ / "card.png").string();
  struct Case {
    std::string name, path, picture, error;
  };
  const std::vector<Case> cases = {
      {"blank path", " \t ", "", "TWIN_EMPTY_PATH"},
      {"empty picture", target, "  ", "TWIN_EMPTY_IMAGE"},
      {"bare prefix", target, "data:image/png;base64,", "TWIN_EMPTY_IMAGE"},
      {"prefix and blanks", target, " data:image/png;base64,   \n", "TWIN_EMPTY_IMAGE"},
      {"upper-case prefix", target, "DATA:IMAGE/PNG;BASE64," + png64, "invalid base64 png: Invalid symbol 58, offset 4."},
      {"missing pad", target, core::base64_encode("\x89PNG\r\n\x1a\nab").substr(0, 15), "invalid base64 png: Invalid padding"},
      {"line break inside", target, png64.substr(0, 8) + "\n" + png64.substr(8),
       "invalid base64 png: Invalid symbol 10, offset 8."},
      {"JPEG", target, core::base64_encode("\xFF\xD8\xFF\xE0\x00\x10JFIF"), "TWIN_INVALID_PNG"},
      {"seven bytes", target, core::base64_encode(kPng.substr(0, 7)), "TWIN_INVALID_PNG"},
      {"PNG", target, core::base64_encode("PNG"), "TWIN_INVALID_PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = save_twin_card_png(c.path, c.picture);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(Card, ThePictureLandsUnderAPngNameAndReplacesAnOldOne) {
  const std::string png64 = core::base64_encode(kPng);
  struct Case {
    std::string given, written;
  };
  const std::vector<Case> cases = {
      {"card.png", "card.png"},       {"Card.PNG", "Card.PNG"},           {"card.jpg", "card.jpg.png"},
      {"card", "card.png"},           {"new/folder/poster.png", "new/folder/poster.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = save_twin_card_png("  " + (root_ / c.given).string() + " ", "data:image/png;base64," + png64);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (root_ / c.written).string());
    EXPECT_EQ(testsupport::read_file(*r), kPng);
  }
  const std::string other = std::string("\x89PNG\r\n\x1a\n", 8) + "second";
  // A file of the user's beside the card is not written into: the write has a temporary file
  // of its own, and none remains.
  testsupport::write_file(root_ / "card.png.tmp", "the user's");
  ASSERT_TRUE(save_twin_card_png((root_ / "card.png").string(), core::base64_encode(other)));
  EXPECT_EQ(testsupport::read_file(root_ / "card.png"), other);
  EXPECT_EQ(testsupport::read_file(root_ / "card.png.tmp"), "the user's");
  EXPECT_TRUE(testsupport::write_temp_files(root_, "card.png").empty());
}

// The folders made for the picture are the user's alone and the picture is never open to others'
// writes, whatever the umask; nothing is made or written through a link another account made.
TEST_F(Card, ThePictureAndItsFoldersAreNeverOpenToOthersNorWrittenThroughTheirLink) {
  const std::string png64 = core::base64_encode(kPng);
  {
    const mode_t old = ::umask(0);
    auto r = save_twin_card_png((root_ / "new" / "card.png").string(), png64);
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root_ / "new" / "card.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  if (testsupport::cannot_make_foreign_files()) return;
  const fs::path theirs = root_ / "theirs";
  testsupport::ForeignFolder folder(theirs);
  ASSERT_TRUE(folder.made());
  ASSERT_TRUE(testsupport::make_foreign_link(theirs, root_ / "shared"));
  for (const char* at : {"card.png", "more/card.png"}) {
    SCOPED_TRACE(at);
    auto r = save_twin_card_png((root_ / "shared" / at).string(), png64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "create_dir_all failed: Operation not permitted (os error 1)");
  }
  EXPECT_TRUE(fs::is_empty(theirs));
  fs::remove(root_ / "shared");
}

TEST_F(Card, FileSystemFailuresNameTheirStep) {
  const std::string png64 = core::base64_encode(kPng);
  testsupport::write_file(root_ / "file", "x");
  EXPECT_THAT(save_twin_card_png((root_ / "file" / "card.png").string(), png64).error(), StartsWith("create_dir_all failed: "));
  {
    std::expected<std::string, std::string> r;
    {
      testsupport::NoFreeDescriptor no_file;
      r = save_twin_card_png((root_ / "card.png").string(), png64);
    }
    EXPECT_EQ(r.error(), "create tmp png failed: Too many open files (os error 24)");
  }
  fs::create_directories(root_ / "taken.png" / "inside");
  EXPECT_THAT(save_twin_card_png((root_ / "taken.png").string(), png64).error(), StartsWith("rename png failed: "));
  EXPECT_TRUE(fs::is_directory(root_ / "taken.png" / "inside"));
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::string decoded_or_error;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v", "foo", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"Zg=", "Invalid padding", false},
      {"Zg", "Invalid padding", false},
      {"Zm9", "Invalid padding", false},
      {"Zm9vZ", "Invalid input length: 5", false},
      {"Zh==", "Invalid last symbol 104, offset 1.", false},
      {"Zm9=", "Invalid last symbol 57, offset 2.", false},
      {"Zg===", "Invalid symbol 61, offset 2.", false},
      {"Z===", "Invalid symbol 61, offset 1.", false},
      {"Zg==Zg==", "Invalid symbol 61, offset 2.", false},
      {"Zm9v Zg==", "Invalid symbol 32, offset 4.", false},
      {"Zm9v-_==", "Invalid symbol 45, offset 4.", false},
      {"=Zm9", "Invalid symbol 61, offset 0.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = core::base64_decode(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded_or_error);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.decoded_or_error);
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto back = core::base64_decode(core::base64_encode(all.substr(0, n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), all.substr(0, n));
  }
}

}  // namespace
}  // namespace pelzan::twin
