// The store side of the cloud exchange: selection, marking, the cursor and the merge.
#include <gtest/gtest.h>

#include "memory/dictionary_mirror.hpp"
#include "memory/support.hpp"
#include "memory/sync.hpp"

namespace pelzan::memory::testing {
namespace {

class SyncTest : public MemoryTest {
 protected:
  void put(std::vector<MemoryItem> items, std::uint64_t last_push = 0, std::uint64_t cursor = 0) {
    ASSERT_TRUE(with_memory_store([&](MemoryStoreAccess& a) {
      a.edit().items = std::move(items);
      a.edit().last_push_at = last_push;
      a.edit().sync_cursor = cursor;
      return a.save();
    }));
  }
  static MemoryItem item(std::string id, std::string kind, std::string status, std::uint64_t updated, bool synced = false) {
    MemoryItem i = term(std::move(id), "text-" + kind, std::move(status));
    i.kind = std::move(kind);
    i.updated_at = updated;
    i.synced = synced;
    return i;
  }
  static std::string ids(const std::vector<MemoryItem>& items) {
    std::string s;
    for (const auto& i : items) s += i.id;
    return s;
  }
};

TEST_F(SyncTest, AnEmptyStoreSelectsNothingAndStillSaves) {
  const auto selection = memory_items_to_push(5000);
  EXPECT_TRUE(selection.items.empty());
  EXPECT_EQ(selection.watermark, 0u);
  ASSERT_TRUE(mark_memory_items_pushed({}, selection.watermark));
  EXPECT_TRUE(fs::exists(memory_file()));
  fs::remove(memory_file());
  std::vector<MemoryChange> changes;
  ASSERT_TRUE(merge_pulled_memory_items(changes, {}, std::nullopt));
  EXPECT_TRUE(fs::exists(memory_file()));
  EXPECT_TRUE(changes.empty());
}

TEST_F(SyncTest, SelectionRules) {
  MemoryItem named = item("n", "term", "approved", 300);
  named.name_contexts.emplace();
  MemoryItem tomb = item("t", "memo", "approved", 400, true);
  tomb.deleted = true;
  put({item("a", "memo", "approved", 200), item("p", "memo", "pending", 300), item("s", "memo", "rejected", 300, true),
       item("old", "memo", "approved", 100), named, tomb},
      150);
  const auto selection = memory_items_to_push(10'000);
  EXPECT_EQ(ids(selection.items), "ast");
  EXPECT_EQ(selection.watermark, 400u);
  ASSERT_TRUE(mark_memory_items_pushed({"a", "s", "t", "n"}, selection.watermark));
  const auto s = stored();
  EXPECT_EQ(s.last_push_at, 400u);
  EXPECT_TRUE(s.items[0].synced);
  EXPECT_FALSE(s.items[4].synced) << "a name term is never marked";
  EXPECT_TRUE(memory_items_to_push(10'000).items.empty());
  // A lower watermark never lowers lastPushAt.
  ASSERT_TRUE(mark_memory_items_pushed({}, 10));
  EXPECT_EQ(stored().last_push_at, 400u);
}

TEST_F(SyncTest, TheWatermarkNeverPassesTheLocalClock) {
  const std::uint64_t now = 1'000'000;
  const std::uint64_t hour = 3'600'000;
  put({item("ahead", "memo", "approved", now + hour, true)}, now - 10);
  auto selection = memory_items_to_push(now);
  EXPECT_EQ(ids(selection.items), "ahead");
  EXPECT_EQ(selection.watermark, now);
  ASSERT_TRUE(mark_memory_items_pushed({"ahead"}, selection.watermark));
  // A local edit a minute later is still uploaded (the item ahead goes again, unchanged).
  ASSERT_TRUE(with_memory_store([&](MemoryStoreAccess& a) {
    a.edit().items.push_back(item("edit", "memo", "approved", now + 60'000));
    return a.save();
  }));
  selection = memory_items_to_push(now + 60'000);
  EXPECT_EQ(ids(selection.items), "aheadedit");
  EXPECT_EQ(selection.watermark, now + 60'000);
}

TEST_F(SyncTest, MergeRulesAndTheCursor) {
  MemoryItem local = item("l", "term", "approved", 500, true);
  local.aliases = {"本地"};
  local.hits = 4;
  MemoryItem named = item("n", "term", "approved", 100);
  named.name_contexts.emplace();
  put({local, named, item("same", "memo", "approved", 700)}, 0, 900);

  MemoryItem newer = item("l", "term", "approved", 501);
  newer.text = "云端";
  newer.aliases = {"云"};
  newer.hits = 1;
  MemoryItem over_name = item("n", "term", "approved", 999);
  MemoryItem equal = item("same", "memo", "approved", 700);
  equal.text = "changed";
  MemoryItem unknown_tomb = item("gone", "memo", "approved", 1200);
  unknown_tomb.deleted = true;
  MemoryItem note_kind = item("x", "note", "approved", 10);
  MemoryItem pulled_named = item("pn", "term", "approved", 10);
  pulled_named.name_contexts.emplace();
  MemoryItem fresh = item("f", "todo", "pending", 800);
  fresh.aliases = {"a"};
  fresh.hits = 2;

  std::vector<MemoryChange> changes;
  ASSERT_TRUE(merge_pulled_memory_items(changes, {newer, over_name, equal, unknown_tomb, note_kind, pulled_named, fresh},
                                        std::nullopt));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].before->text, "text-term");
  EXPECT_EQ(changes[0].after.text, "云端");
  EXPECT_EQ(changes[0].after.aliases, std::vector<std::string>{"本地"});
  EXPECT_EQ(changes[0].after.hits, 4u);
  EXPECT_FALSE(changes[1].before);
  EXPECT_TRUE(changes[1].after.synced);
  EXPECT_EQ(changes[1].after.hits, 2u);
  const auto s = stored();
  EXPECT_EQ(ids(s.items), "lnsamef");
  EXPECT_EQ(s.items[2].text, "text-memo") << "an equal updatedAt keeps the local item";
  EXPECT_EQ(s.sync_cursor, 1200u) << "the greatest pulled updatedAt, the dropped tombstone's included";

  // The server's cursor wins, also when lower.
  changes.clear();
  ASSERT_TRUE(merge_pulled_memory_items(changes, {}, 42));
  EXPECT_EQ(memory_sync_cursor(), 42u);
  EXPECT_TRUE(changes.empty());
}

TEST_F(SyncTest, MergedTermsReachTheDictionary) {
  MemoryItem before = item("l", "term", "approved", 1);
  before.text = "旧词";
  before.aliases = {"旧次"};
  MemoryItem after = before;
  after.text = "新词";
  ASSERT_TRUE(mirror_term_to_dictionary(app(), before.text, before.aliases));
  sync_term_to_dictionary(app(), before, after);
  sync_term_to_dictionary(app(), std::nullopt, item("f", "term", "approved", 2));
  sync_term_to_dictionary(app(), std::nullopt, item("p", "term", "pending", 3));
  const auto d = dictionary();
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0], (config::DictionaryEntry{"旧词", {}}));
  EXPECT_EQ(d.entries[1], (config::DictionaryEntry{"新词", {"旧次"}}));
  EXPECT_EQ(d.entries[2].word, "text-term");
}

}  // namespace
}  // namespace pelzan::memory::testing
