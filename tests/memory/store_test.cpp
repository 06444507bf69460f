// The memory file: its exact text, the reading rules, the set-aside of a file that does not
// load, a failing save, and the list filter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "memory/support.hpp"

namespace pelzan::memory::testing {
namespace {

TEST(MemoryFileForm, IsExactPrettyJsonWithoutFinalLineFeed) {
  EXPECT_EQ(memory_store_file_text({}), "{\n  \"items\": [],\n  \"syncCursor\": 0,\n  \"lastPushAt\": 0\n}");

  MemoryItem plain;
  plain.id = "a";
  plain.kind = "memo";
  plain.text = "买牛奶 \"quoted\"\n";
  plain.created_at = 1;
  plain.updated_at = 2;
  plain.status = "approved";
  MemoryItem named = plain;
  named.id = "b";
  named.name_contexts.emplace();
  MemoryStore store{{plain, named}, 7, 9};
  const std::string text = memory_store_file_text(store);
  EXPECT_EQ(text,
            "{\n  \"items\": [\n    {\n      \"id\": \"a\",\n      \"kind\": \"memo\",\n"
            "      \"text\": \"买牛奶 \\\"quoted\\\"\\n\",\n      \"createdAt\": 1,\n      \"updatedAt\": 2,\n"
            "      \"status\": \"approved\",\n      \"deleted\": false,\n      \"hits\": 0,\n      \"synced\": false\n"
            "    },\n    {\n      \"id\": \"b\",\n      \"kind\": \"memo\",\n"
            "      \"text\": \"买牛奶 \\\"quoted\\\"\\n\",\n      \"createdAt\": 1,\n      \"updatedAt\": 2,\n"
            "      \"status\": \"approved\",\n      \"deleted\": false,\n      \"hits\": 0,\n      \"synced\": false,\n"
            "      \"nameContexts\": []\n    }\n  ],\n  \"syncCursor\": 7,\n  \"lastPushAt\": 9\n}");
  auto back = parse_memory_store(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, store);
  EXPECT_EQ(memory_store_file_text(*back), text);

  MemoryItem full = plain;
  full.note = "n";
  full.source_app = "Editor";
  full.aliases = {"x"};
  full.hits = 3;
  full.synced = true;
  full.deleted = true;
  full.name_contexts = std::vector<NameContext>{{"h", "0123456789abcdef"}};
  EXPECT_EQ(memory_item_compact(full),
            R"({"id":"a","kind":"memo","text":"买牛奶 \"quoted\"\n","note":"n","sourceApp":"Editor","createdAt":1,)"
            R"("updatedAt":2,"status":"approved","deleted":true,"aliases":["x"],"hits":3,"synced":true,)"
            R"("nameContexts":[{"heard":"h","anchor":"0123456789abcdef"}]})");
}

TEST(MemoryFileReader, RefusesWhatBreaksTheRules) {
  const std::string item_head = R"({"items":[{"id":"a","kind":"memo","text":"t","createdAt":1,"updatedAt":2)";
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"a complete item", item_head + R"(,"status":"pending"}]})", true},
      {"missing status", item_head + "}]}", false},
      {"hits past 32 bits", item_head + R"(,"status":"p","hits":4294967296}]})", false},
      {"hits at the 32-bit maximum", item_head + R"(,"status":"p","hits":4294967295}]})", true},
      {"negative createdAt", R"({"items":[{"id":"a","kind":"k","text":"t","createdAt":-1,"updatedAt":2,"status":"p"}]})", false},
      {"fractional updatedAt", R"({"items":[{"id":"a","kind":"k","text":"t","createdAt":1,"updatedAt":2.5,"status":"p"}]})", false},
      {"two id keys", R"({"items":[{"id":"a","id":"b","kind":"k","text":"t","createdAt":1,"updatedAt":2,"status":"p"}]})", false},
      {"an unknown key twice", item_head + R"(,"status":"p","x":1,"x":2}]})", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"invalid UTF-8", "{\"items\":[],\"x\":\"\xFF\"}", false},
      {"note null", item_head + R"(,"status":"p","note":null,"nameContexts":null}]})", true},
      {"deleted null", item_head + R"(,"status":"p","deleted":null}]})", false},
      {"text not a string", R"({"items":[{"id":"a","kind":"k","text":5,"createdAt":1,"updatedAt":2,"status":"p"}]})", false},
      {"a name context without anchor", item_head + R"(,"status":"p","nameContexts":[{"heard":"h"}]}]})", false},
      {"trailing white space", "{}\n\t \r\n", true},
      {"trailing text", "{} x", false},
      {"not an object", "[]", false},
      {"unknown keys", R"({"future":1,"items":[]})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_memory_store(c.text).has_value(), c.loads) << c.what;
  }
  auto null_note = parse_memory_store(item_head + R"(,"status":"p","note":null}]})");
  ASSERT_TRUE(null_note);
  EXPECT_FALSE(null_note->items[0].note);
  EXPECT_EQ(memory_store_file_text(*null_note).find("note"), std::string::npos);
}

// The names of the files kept aside beside the memory file.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("pelzan-memory.json.damaged-")) out.push_back(e.path());
  return out;
}

TEST_F(MemoryTest, AFileThatDoesNotLoadIsKeptAsideUnderTheSharedRule) {
  const std::string original = "\xEF\xBB\xBF{\"items\":[]}";
  put_file(original);
  testsupport::write_file(app_data() / "pelzan-memory.0c0c0c0c-0000-4000-8000-000000000000.tmp", "{ half");
  EXPECT_TRUE(cached().items.empty());
  const auto aside = damaged_copies(app_data());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(pelzan-memory\.json\.damaged-\d{8}-\d{6})")))
      << aside[0];
  EXPECT_EQ(testsupport::read_file(aside[0]), original);
  EXPECT_FALSE(fs::exists(memory_file())) << "kept aside before anything is written";

  ASSERT_TRUE(with_memory_store([](MemoryStoreAccess& a) {
    a.edit().items.push_back(term("t1", "向量库", "approved"));
    return a.save();
  }));
  EXPECT_EQ(stored().items.size(), 1u);
  // Later saves keep the new file: nothing more is moved aside.
  ASSERT_TRUE(with_memory_store([](MemoryStoreAccess& a) { return a.save(); }));
  EXPECT_EQ(damaged_copies(app_data()).size(), 1u);
  EXPECT_EQ(testsupport::read_file(aside[0]), original);
}

TEST_F(MemoryTest, UnknownKeysAreGoneAfterTheNextSave) {
  put_file(R"({"items":[{"id":"a","kind":"memo","text":"t","createdAt":1,"updatedAt":2,"status":"approved","colour":"red"}],"v":2})");
  ASSERT_EQ(cached().items.size(), 1u);
  ASSERT_TRUE(with_memory_store([](MemoryStoreAccess& a) { return a.save(); }));
  const std::string text = testsupport::read_file(memory_file());
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text.find("\"v\""), std::string::npos);
  EXPECT_EQ(stored().items[0].text, "t");
}

TEST_F(MemoryTest, WhatCannotBeReadIsLeftWhereItIsAndNotWrittenOver) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { testsupport::write_file(p / "inside", "kept"); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_memory_store_for_tests();
    fs::remove_all(memory_file());
    c.make(memory_file());
    const auto type = fs::symlink_status(memory_file()).type();
    EXPECT_TRUE(cached().items.empty());
    auto saved = with_memory_store([](MemoryStoreAccess& a) {
      a.edit().items.push_back(term("t1", "向量库", "approved"));
      return a.save();
    });
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("is left as it is"), std::string::npos) << saved.error();
    EXPECT_EQ(fs::symlink_status(memory_file()).type(), type);
    if (type == fs::file_type::directory) {
      EXPECT_EQ(testsupport::read_file(memory_file() / "inside"), "kept");
    }
    EXPECT_TRUE(damaged_copies(app_data()).empty());
    for (const auto& e : fs::directory_iterator(app_data())) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
    EXPECT_TRUE(cached().items.empty()) << "a change whose save failed is dropped: the cache is as before";
  }
}

TEST(MemoryFilter, KindQueryAndTombstones) {
  MemoryItem a = term("a", "Kubernetes", "approved", {"库伯NETES"});
  MemoryItem b = term("b", "买牛奶", "pending");
  b.kind = "todo";
  b.note = "明天 Morning";
  MemoryItem c = term("c", "gone", "approved");
  c.deleted = true;
  MemoryItem d = term("d", "李斯", "approved");
  d.name_contexts = std::vector<NameContext>{{"LiSi", "0123456789abcdef"}};
  const std::vector<MemoryItem> items{a, b, c, d};
  auto ids = [&](std::optional<std::string> kind, std::optional<std::string> query) {
    std::string out;
    for (const auto& i : filter_memory_items(items, kind, query)) out += i.id;
    return out;
  };
  EXPECT_EQ(ids("all", std::nullopt), "abd");
  EXPECT_EQ(ids(std::nullopt, ""), "abd");
  EXPECT_EQ(ids("term", std::nullopt), "ad");
  EXPECT_EQ(ids("Term", std::nullopt), "");
  EXPECT_EQ(ids("all", "netes"), "a") << "an alias in upper case inside a longer word";
  EXPECT_EQ(ids("all", "morning"), "b");
  EXPECT_EQ(ids("all", "lisi"), "d");
  EXPECT_EQ(ids("all", "gone"), "");
  EXPECT_EQ(ids("all", "Kube"), "") << "the query is compared as given";
}

}  // namespace
}  // namespace pelzan::memory::testing
