// The Obsidian vault reader on vaults made by the test: which entries become notes, the
// limits of the walk, the excerpts and their containment, and the native sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/items.hpp"
#include "connectors/native.hpp"
#include "connectors/obsidian.hpp"
#include "support/env.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

namespace {

class VaultTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("vault");
  fs::path vault_ = root_ / "Vault";
  void SetUp() override { fs::create_directories(vault_ / ".obsidian"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void note(const fs::path& relative, const std::string& text = "x") {
    fs::create_directories((vault_ / relative).parent_path());
    testsupport::write_file(vault_ / relative, text);
  }
  static std::vector<std::string> paths(const FetchedContext& c) {
    std::vector<std::string> out;
    for (const auto& i : c.items) out.push_back(*i.path);
    return out;
  }
};

}  // namespace

TEST_F(VaultTest, TheEdgeVault) {
  note(".obsidian/workspace.md");
  note(".trash/Old.md");
  note("Plan.md");
  note("README.MD");
  note(".note.md");
  note("   .md");
  note("image.png");
  note("notes.markdown");
  fs::path deep;
  for (int i = 1; i <= 12; ++i) deep /= "d" + std::to_string(i);
  note(deep / "Deep12.md");
  note(deep / "d13" / "Deep13.md");
  note(fs::path("elsewhere") / "x.md");
  fs::create_directories(root_ / "outside");
  testsupport::write_file(root_ / "outside" / "Linked.md", "x");
  fs::create_directory_symlink(root_ / "outside", vault_ / "linkdir");
  fs::create_symlink(root_ / "outside" / "Linked.md", vault_ / "LinkedNote.md");

  auto scanned = scan_obsidian_vault(vault_.string() + "/");
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  EXPECT_EQ(scanned->account, "Vault");
  EXPECT_THAT(paths(*scanned), UnorderedElementsAre("Plan.md", "README.MD", (deep / "Deep12.md").string(),
                                                    "elsewhere/x.md"));
  for (const auto& item : scanned->items) {
    EXPECT_EQ(item.kind, ItemKind::Note);
    EXPECT_EQ(item.detail, std::nullopt);
    if (item.path == "README.MD") {
      EXPECT_EQ(item.title, "README");
    }
  }

  EXPECT_EQ(scan_obsidian_vault((root_ / "missing").string()).error(), "找不到这个文件夹");
  EXPECT_EQ(scan_obsidian_vault((vault_ / "Plan.md").string()).error(), "请选择一个文件夹");
  EXPECT_EQ(scan_obsidian_vault((root_ / "outside").string()).error(),
            "这个文件夹不是 Obsidian 仓库（里面没有 .obsidian 文件夹）");
}

TEST_F(VaultTest, TheNewestFiveThousandNewestFirst) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < 6000; ++i) {
    const fs::path p = vault_ / ("n" + std::to_string(i) + ".md");
    testsupport::write_file(p, "");
    fs::last_write_time(p, base + std::chrono::seconds(i));
  }
  auto scanned = fetch_obsidian(core::Runtime::global(), vault_.string());
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  ASSERT_EQ(scanned->items.size(), 5000u);
  EXPECT_EQ(scanned->items.front().title, "n5999");
  EXPECT_EQ(scanned->items.back().title, "n1000");
}

TEST_F(VaultTest, TheWalkStopsAtFiftyThousandEntries) {
  // The vault folder is listed whole before its sub-folder: ".obsidian", "sub" and 49,997
  // images make 49,999 entries, so of "sub"'s notes exactly one is examined (the 50,000th
  // entry); with one image fewer, two.
  for (int i = 0; i < 49'997; ++i) testsupport::write_file(vault_ / ("i" + std::to_string(i) + ".png"), "");
  for (int i = 0; i < 5; ++i) note(fs::path("sub") / ("n" + std::to_string(i) + ".md"));
  auto scanned = scan_obsidian_vault(vault_.string());
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->items.size(), 1u);
  fs::remove(vault_ / "i0.png");
  EXPECT_EQ(scan_obsidian_vault(vault_.string())->items.size(), 2u);
}

TEST(FrontMatter, StripTable) {
  struct Case {
    const char* input;
    const char* result;
  };
  const Case cases[] = {
      {"---\ntitle: a\ntags: b\n---\nBody\nmore", "Body\nmore"},
      {"---\r\ntitle: a\r\n---\r\nBody", "Body"},
      {"---\ntitle: a\n---", ""},
      {"---\ntitle: a\nno close", "---\ntitle: a\nno close"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\na: 1\n---\nAfter", "After"},
      {"\xEF\xBB\xBFplain", "plain"},
      {"--- not front matter\n---\nx", "--- not front matter\n---\nx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_front_matter(c.input), c.result) << c.input;
}

TEST_F(VaultTest, Excerpts) {
  note("Plan.md", "---\ntitle: Plan\n---\n  First   line\n\nsecond ");
  Item plan = new_item(ItemKind::Note, "Plan");
  plan.path = "Plan.md";
  EXPECT_EQ(read_obsidian_note_excerpt(vault_.string(), plan), "First line second");

  note("Only.md", "---\na: b\n---");
  Item only{ItemKind::Note, "Only", {}, {}, "Only.md"};
  EXPECT_EQ(read_obsidian_note_excerpt(vault_.string(), only), std::nullopt);

  // 100 KB: only the first 16,384 bytes are read; "é" (2 bytes) cut at the mark gives U+FFFD.
  std::string big(16'383, 'a');
  big += "\xC3\xA9";
  big += std::string(100'000, 'b');
  note("Big.md", big);
  Item large{ItemKind::Note, "Big", {}, {}, "Big.md"};
  auto excerpt = read_obsidian_note_excerpt(vault_.string(), large);
  ASSERT_TRUE(excerpt.has_value());
  EXPECT_EQ(*excerpt, std::string(239, 'a') + "…");

  testsupport::write_file(root_ / "secret.md", "outside the vault");
  Item climbing{ItemKind::Note, "x", {}, {}, "../secret.md"};
  EXPECT_EQ(read_obsidian_note_excerpt(vault_.string(), climbing), std::nullopt);
  fs::create_symlink(root_ / "secret.md", vault_ / "Link.md");
  Item linked{ItemKind::Note, "x", {}, {}, "Link.md"};
  EXPECT_EQ(read_obsidian_note_excerpt(vault_.string(), linked), std::nullopt);
  Item folder{ItemKind::Note, "x", {}, {}, ".obsidian"};
  EXPECT_EQ(read_obsidian_note_excerpt(vault_.string(), folder), std::nullopt);
  Item none{ItemKind::Note, "x", {}, {}, {}};
  EXPECT_EQ(read_obsidian_note_excerpt(vault_.string(), none), std::nullopt);
  Item gone{ItemKind::Note, "x", {}, {}, "Gone.md"};
  EXPECT_EQ(read_obsidian_note_excerpt(vault_.string(), gone), std::nullopt);
}

TEST(NativeSources, FetchAndSettings) {
  EXPECT_EQ(native_connection_config(true, false),
            (TextMap{{"calendar", "1"}, {"reminders", "0"}, {"route", "native"}}));
  EXPECT_EQ(fetch_native_sources(true, false).error(), "当前系统不支持");
  EXPECT_EQ(fetch_native_sources(false, true).error(), "当前系统不支持");
  const auto none = fetch_native_sources(false, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->account, "本机提醒事项");
  EXPECT_TRUE(none->items.empty());
  const std::pair<TextMap, bool> stored[] = {
      {{{"calendar", "1"}}, false},
      {{{"reminders", "1"}}, false},
      {{{"calendar", "true"}, {"reminders", "yes"}}, true},
      {{{"calendar", "1 "}, {"reminders", "01"}}, true},
      {{}, true},
  };
  for (const auto& [config, ok] : stored) EXPECT_EQ(fetch_native_sources(config).has_value(), ok);
  EXPECT_EQ(location_fix_to_json({1.5, std::numeric_limits<double>::infinity(), std::nan(""), "2025-03-04T05:06:07+00:00"}),
            R"({"lat":1.5,"lon":null,"accuracyM":null,"timestamp":"2025-03-04T05:06:07+00:00"})");
}
