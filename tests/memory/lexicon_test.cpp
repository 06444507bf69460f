// Importing word lists as terms: encodings, line forms, validation, duplicates, capacity and
// the dictionary, against a real memory file and config.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "memory/lexicon_import.hpp"
#include "memory/support.hpp"
#include "support/log_capture.hpp"
#include "text/text.hpp"

namespace pelzan::memory::testing {
namespace {

using Entries = std::vector<LexiconEntry>;

std::string utf16(const std::string& utf8, bool big_endian) {
  std::string out;
  auto unit = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  };
  for (char32_t c : text::to_u32(utf8)) {
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

std::string nth_word(std::size_t i) {
  return text::from_u32(std::u32string{char32_t(0x4E00 + (i >> 8)), char32_t(0x5000 + (i & 0xFF))});
}

class LexiconTest : public MemoryTest {
 protected:
  std::string put_list(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    testsupport::write_file(p, bytes);
    return p.string();
  }
  std::expected<LexiconImportResult, std::string> import(const std::string& bytes) {
    return import_lexicon_file(app(), put_list("list.txt", bytes));
  }
  void put_approved(std::size_t n) {
    ASSERT_TRUE(with_memory_store([&](MemoryStoreAccess& a) {
      for (std::size_t i = 0; i < n; ++i) a.edit().items.push_back(term("t" + std::to_string(i), "旧" + nth_word(i), "approved"));
      return a.save();
    }));
  }
};

TEST(LexiconDecoding, EveryEncodingGivesTheSameEntries) {
  const std::string list = "向量库\n𠀀字\nHello\n";
  // GBK bytes: 向量库, the four-byte 𠀀 then 字, Hello.
  const std::string gbk = "\xCF\xF2\xC1\xBF\xBF\xE2\n\x95\x32\x82\x36\xD7\xD6\nHello\n";
  const std::string variants[] = {list, "\xEF\xBB\xBF" + list, gbk, "\xFF\xFE" + utf16(list, false),
                                  "\xFE\xFF" + utf16(list, true)};
  for (const auto& v : variants) {
    auto decoded = decode_lexicon_file(v);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, list);
  }
  EXPECT_EQ(*decode_lexicon_file("\xFF\xFE" + utf16("\uFEFF你好", false)), "你好") << "a second mark goes too";
}

TEST(LexiconDecoding, MalformedInputsAnswerTheirEncodingText) {
  const std::string any = "unsupported file encoding (expected UTF-8, UTF-16 or GBK)";
  const std::string gbk = "unsupported file encoding (expected UTF-8 or GBK)";
  EXPECT_EQ(decode_lexicon_file("\xCF\xF2\xC1").error(), gbk) << "a cut GBK pair";
  EXPECT_EQ(decode_lexicon_file("\xEF\xBB\xBF\xCF").error(), gbk);
  EXPECT_EQ(decode_lexicon_file("\xFF\xFE" + utf16("你好", false) + "x").error(), any) << "an odd byte";
  EXPECT_EQ(decode_lexicon_file(std::string("\xFF\xFE\x00\xD8\x41\x00", 6)).error(), any) << "a lone surrogate";
  auto unmarked = decode_lexicon_file(utf16("éé", false));
  ASSERT_FALSE(unmarked) << "UTF-16 without its mark";
  EXPECT_EQ(unmarked.error(), gbk);
}

TEST(LexiconLines, TheLineForms) {
  EXPECT_EQ(parse_lexicon_lines("向量库(像量库, 向量裤，库)"), (Entries{{"向量库", {"像量库", "向量裤", "库"}}}));
  EXPECT_EQ(parse_lexicon_lines("\"向量库\",xiang liang ku,100"), (Entries{{"向量库", {}}}));
  EXPECT_EQ(parse_lexicon_lines("\"向量库(像量库)\",x"), (Entries{{"向量库", {"像量库"}}}));
  EXPECT_EQ(parse_lexicon_lines("'xiang'liang'ku 向量库\n'xiangliangku"), (Entries{{"向量库", {}}, {"'xiangliangku", {}}}));
  EXPECT_EQ(parse_lexicon_lines("# 注释\r\nname: x\n---\nversion: 1\n...\n向量库\txiang\t100\n  \n#x\n数据库\t1"),
            (Entries{{"向量库", {}}, {"数据库", {}}}));
  EXPECT_EQ(parse_lexicon_lines("---\n甲乙\n"), (Entries{{"---", {}}, {"甲乙", {}}})) << "no closing marker: nothing skipped";
  EXPECT_FALSE(parse_word_with_aliases("a,b(c)"));
  EXPECT_FALSE(parse_word_with_aliases("(c)"));
  EXPECT_EQ(parse_word_with_aliases("f(x)(y, z)")->word, "f(x)");
}

TEST_F(LexiconTest, ValidationDuplicatesAndTheDictionary) {
  testsupport::LogCapture log("pelzan::commands::pelzan_memory", spdlog::level::info);
  ASSERT_TRUE(with_memory_store([](MemoryStoreAccess& a) {
    a.edit().items.push_back(term("p", "待定词", "pending"));
    return a.save();
  }));
  const std::string list = "12345\n你好。\n十七个字十七个字十七个字十七个字十\nmypassword\n5G网络\nHello\nhello\n待定词\n"
                           "向量库(像量库, 向量裤，库, 向量库, 像量库)\n";
  auto r = import(list);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (LexiconImportResult{3, 2, 4, 0}));
  EXPECT_TRUE(log.contains("[pelzan] lexicon import: added=3, duplicates=2, invalid=4, truncated=0"));
  const auto s = stored();
  ASSERT_EQ(s.items.size(), 4u);
  EXPECT_EQ(s.items[1].text, "5G网络");
  EXPECT_EQ(s.items[3].aliases, (std::vector<std::string>{"像量库", "向量裤"}));
  EXPECT_EQ(s.items[1].created_at, s.items[3].created_at);
  EXPECT_EQ(s.items[3].status, "approved");
  EXPECT_EQ(dictionary().raw_text, "5G网络\nHello\n向量库 (像量库, 向量裤)");
  EXPECT_EQ(events(), (std::vector<std::string>{"pelzan-config-updated", "pelzan-memory-changed"}));

  // The same file again: every word is a duplicate, nothing is saved or sent.
  h().clear_event_log();
  const auto mtime = fs::last_write_time(memory_file());
  auto again = import(list);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (LexiconImportResult{0, 5, 4, 0}));
  EXPECT_EQ(fs::last_write_time(memory_file()), mtime);
  EXPECT_TRUE(events().empty());
}

TEST_F(LexiconTest, CapacityStopsAtTwoThousandAndAtFiveThousandApprovedTerms) {
  std::string list;
  for (std::size_t i = 0; i < 2500; ++i) list += nth_word(i) + "\n";
  EXPECT_EQ(*import(list), (LexiconImportResult{2000, 0, 0, 500}));
  EXPECT_EQ(stored().items.size(), 2000u);
}

TEST_F(LexiconTest, CapacityNearTheBound) {
  put_approved(4999);
  EXPECT_EQ(*import("甲乙\n丙丁\n戊己\n"), (LexiconImportResult{1, 0, 0, 2}));
  EXPECT_EQ(*import("庚辛\n壬癸\n"), (LexiconImportResult{0, 0, 0, 2}));
  // A truncated word keeps its key: a later copy is a duplicate.
  EXPECT_EQ(*import("子丑\n子丑\n"), (LexiconImportResult{0, 1, 0, 1}));
}

TEST_F(LexiconTest, FilesThatCannotBeReadChangeNothing) {
  auto missing = import_lexicon_file(app(), (root_ / "none.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("failed to read lexicon file: No such file or directory", 0), 0u) << missing.error();
  const fs::path fifo = root_ / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(import_lexicon_file(app(), fifo.string()).error(), "failed to read lexicon file: not a regular file");
  EXPECT_EQ(import_lexicon_file(app(), root_.string()).error(), "failed to read lexicon file: not a regular file");
  EXPECT_EQ(import("\xCF\xF2\xC1").error(), "unsupported file encoding (expected UTF-8 or GBK)");
  EXPECT_FALSE(fs::exists(memory_file()));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace pelzan::memory::testing
