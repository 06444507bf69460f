// The local lexicon readers: .scel files built by the test, word lists in three encodings, the
// filter, the folder walk and a text-replacements database made by the test.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dictionary/local_import.hpp"
#include "support/env.hpp"
#include "text/text.hpp"

namespace pelzan::dictionary {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// A .scel file: the magic, the unread header and groups of words.
class Scel {
 public:
  Scel() : bytes_(std::string("\x40\x15\x00\x00", 4) + std::string(0x2628 - 4, '\0')) {}
  // A group header: word count and a key of `key` bytes.
  Scel& group(std::uint16_t count, std::uint16_t key = 4) {
    u16(count);
    u16(key);
    bytes_ += std::string(key, 'k');
    return *this;
  }
  Scel& word(const std::string& utf8, std::uint16_t extra = 2) { return raw_word(utf16(utf8), extra); }
  Scel& raw_word(const std::string& utf16le, std::uint16_t extra = 2) {
    u16(static_cast<std::uint16_t>(utf16le.size()));
    bytes_ += utf16le;
    u16(extra);
    bytes_ += std::string(extra, 'x');
    return *this;
  }
  Scel& u16(std::uint16_t v) {
    bytes_.push_back(static_cast<char>(v & 0xFF));
    bytes_.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  static std::string utf16(const std::string& utf8) {
    std::string out;
    for (char32_t c : text::to_u32(utf8)) {
      auto unit = [&](char32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
      };
      if (c >= 0x10000) {
        unit(0xD800 + ((c - 0x10000) >> 10));
        unit(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        unit(c);
      }
    }
    return out;
  }

 private:
  std::string bytes_;
};

std::string nth_word(int i) { return text::from_u32(std::u32string{char32_t(0x4E00 + (i >> 8)), char32_t(0x5000 + (i & 0xFF))}); }

class LocalImportTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("local-import");
  testsupport::EnvVar home_{"HOME", (root_ / "home").string()};
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string put(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    testsupport::write_file(p, bytes);
    return p.string();
  }
};

TEST(ScelReader, TablesEndWithoutError) {
  EXPECT_EQ(read_scel_words(Scel().group(0).word("你好").bytes()), Words{});
  EXPECT_EQ(read_scel_words(Scel().group(257).word("你好").bytes()), Words{});
  EXPECT_EQ(read_scel_words(Scel().group(3).word("你好").raw_word("").word("再见").bytes()), Words{"你好"});
  EXPECT_EQ(read_scel_words(Scel().group(2).word("你好").raw_word("abc").bytes()), Words{"你好"});
  EXPECT_EQ(read_scel_words(Scel().group(2).word("你好").raw_word(std::string(130, 'a')).bytes()), Words{"你好"});
  // An unpaired surrogate skips the word only.
  EXPECT_EQ(read_scel_words(Scel().group(3).word("你好").raw_word(std::string("\x00\xD8" "a\x00", 4)).word("再见").bytes()),
            (Words{"你好", "再见"}));
  // Two groups, a key past the end stops.
  EXPECT_EQ(read_scel_words(Scel().group(1).word("你好").group(1).word("世界").group(1, 400).bytes()), (Words{"你好", "世界"}));
  EXPECT_EQ(read_scel_words(std::string(Scel().bytes())).error(), "不是有效的搜狗 .scel 词库文件") << "exactly 0x2628 bytes";
  EXPECT_EQ(read_scel_words("plain text, long enough? no").error(), "不是有效的搜狗 .scel 词库文件");
}

TEST_F(LocalImportTest, BigTablesStopAtTheBounds) {
  Scel big;
  for (int g = 0; g < 41; ++g) {
    big.group(256);
    for (int i = 0; i < 256; ++i) big.word(nth_word(g * 256 + i));
  }
  EXPECT_EQ(read_scel_words(big.bytes())->size(), 10'240u);
  auto kept = parse_sogou_lexicon_file(put("big.scel", big.bytes()));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), 5'000u);
  EXPECT_EQ(kept->front(), nth_word(0));
}

TEST_F(LocalImportTest, TheBranchFollowsTheFirstBytesOrTheExtension) {
  const std::string scel = Scel().group(1).word("你好").bytes();
  EXPECT_EQ(*parse_sogou_lexicon_file(put("words.txt", scel)), Words{"你好"});
  EXPECT_EQ(parse_sogou_lexicon_file(put("words.SCEL", "你好\n世界\n")).error(), "不是有效的搜狗 .scel 词库文件");
  EXPECT_EQ(*parse_sogou_lexicon_file(put("words.list", "你好\n世界\n")), (Words{"你好", "世界"}));
}

TEST_F(LocalImportTest, FilesThatAreNotPlainOrTooLargeAreRefused) {
  const fs::path exact = root_ / "exact.txt";
  {
    testsupport::write_file(exact, "你好\n");
    ASSERT_EQ(::truncate(exact.c_str(), 20'971'520), 0);
  }
  auto read = parse_sogou_lexicon_file(exact.string());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(::truncate(exact.c_str(), 20'971'521), 0);
  EXPECT_EQ(parse_sogou_lexicon_file(exact.string()).error(), "词库文件超过 20 MB 限制");

  const fs::path fifo = root_ / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = parse_sogou_lexicon_file(fifo.string());  // never blocks: nobody writes to it
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), "无法读取文件: not a regular file");
  fs::create_directories(root_ / "dir.scel");
  EXPECT_EQ(parse_sogou_lexicon_file((root_ / "dir.scel").string()).error(), "无法读取文件: not a regular file");
  EXPECT_EQ(parse_sogou_lexicon_file("/dev/zero").error(), "无法读取文件: not a regular file");
  EXPECT_EQ(parse_sogou_lexicon_file((root_ / "missing.txt").string()).error().rfind("无法读取文件: No such file", 0), 0u);
}

TEST(WordLists, ThreeEncodingsGiveTheSameWords) {
  const std::string utf8 = "# 注释\n// note\n; note\n'ni'hao 你好\r\n你好\t123\n你好 世界\n欧元€\n";
  const std::string gb = "# \xD7\xA2\xCA\xCD\n// note\n; note\n'ni'hao \xC4\xE3\xBA\xC3\r\n\xC4\xE3\xBA\xC3\t123\n"
                         "\xC4\xE3\xBA\xC3 \xCA\xC0\xBD\xE7\n\xC5\xB7\xD4\xAA\x80\n";
  const Words want{"你好", "你好", "你好 世界", "欧元€"};
  EXPECT_EQ(read_word_list_text(utf8), want);
  EXPECT_EQ(read_word_list_text("\xEF\xBB\xBF" + utf8), want);
  EXPECT_EQ(read_word_list_text("\xFF\xFE" + Scel::utf16(utf8)), want);
  EXPECT_EQ(read_word_list_text(gb), want);
  // Carriage returns alone make one line, which the filter drops.
  EXPECT_EQ(normalize_lexicon_words(read_word_list_text("甲乙\r丙丁\r戊己")), Words{});
}

TEST(WordLists, TheFilter) {
  const std::string w24 = "二十四个字二十四个字二十四个字二十四个字二十四个";
  const std::string w25 = w24 + "字";
  EXPECT_EQ(normalize_lexicon_words({"好", w25, "1234", "A,B", "天气（晴）", "a@b", "abc123def456", w24, "1234年",
                                     "Hello", "hello", "Äb", "äb", "  空格  "}),
            (Words{w24, "1234年", "Hello", "Äb", "äb", "空格"}));
  EXPECT_EQ(trim_trailing_punctuation("好的!！。,."), "好的");
  EXPECT_EQ(trim_trailing_punctuation("好的：。"), "好的：");
  EXPECT_EQ(trim_trailing_punctuation("、"), "、");
}

TEST_F(LocalImportTest, TheWalkStopsEnteringFoldersAtSixteenFilesAndDepthThree) {
  const fs::path many = root_ / "many";
  for (int i = 0; i < 20; ++i) testsupport::write_file(many / ("f" + std::to_string(i) + ".txt"), "x");
  testsupport::write_file(many / ".txt", "x");
  testsupport::write_file(many / "other.md", "x");
  std::vector<fs::path> files;
  find_lexicon_files(many, 0, files);
  EXPECT_EQ(files.size(), 20u) << "a folder once entered is listed whole; .txt alone has no extension";
  files.clear();
  find_lexicon_files(many, 4, files);
  EXPECT_TRUE(files.empty());

  const fs::path deep = root_ / "deep";
  testsupport::write_file(deep / "a" / "b" / "c" / "three.TXT", "x");
  testsupport::write_file(deep / "a" / "b" / "c" / "d" / "four.scel", "x");
  files.clear();
  find_lexicon_files(deep, 0, files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "three.TXT");
}

TEST_F(LocalImportTest, SogouFoldersAreReadUnderTheProfile) {
  EXPECT_EQ(import_sogou_dicts(), (LexiconPreview{false, {}, "搜狗输入法词库"}));
  const fs::path root = root_ / "home" / "Library" / "Application Support" / "SogouInput";
  testsupport::write_file(root / "user.scel", Scel().group(2).word("你好").word("世界").bytes());
  testsupport::write_file(root / "sub" / "list.txt", "世界\n再见\n");
  testsupport::write_file(root / "broken.scel", "text");
  auto preview = import_sogou_dicts();
  EXPECT_TRUE(preview.found);
  EXPECT_EQ(preview.words.size(), 3u);
}

TEST_F(LocalImportTest, MacosReplacementsAreReadOnlyAndFiltered) {
  EXPECT_EQ(import_macos_dicts(), (LexiconPreview{false, {}, "macOS 系统词库"}));
  const fs::path db_path = root_ / "home" / "Library" / "KeyboardServices" / "TextReplacements.db";
  fs::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE ZTEXTREPLACEMENTENTRY (ZPHRASE, ZWASDELETED INTEGER);"
                         "INSERT INTO ZTEXTREPLACEMENTENTRY VALUES ('向量库。', 0), ('删掉了', 1), (NULL, 0),"
                         " ('  再见!! ', NULL), (42, 0), ('向量库', 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  testsupport::write_file(root_ / "home" / "Library" / "Spelling" / "LocalDictionary", "Kubernetes.\nkubernetes\n");
  const std::string before = testsupport::read_file(db_path);
  auto preview = import_macos_dicts();
  EXPECT_TRUE(preview.found);
  EXPECT_EQ(preview.words, (Words{"向量库", "再见", "Kubernetes"}));
  EXPECT_EQ(testsupport::read_file(db_path), before);
  EXPECT_FALSE(fs::exists(db_path.string() + "-journal"));
}

}  // namespace
}  // namespace pelzan::dictionary
