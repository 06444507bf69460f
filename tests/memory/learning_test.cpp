// Correction learning and the dictionary mirroring of term items, against a real memory file
// and config.json.
#include <gtest/gtest.h>

#include <thread>

#include "memory/dictionary_mirror.hpp"
#include "memory/learning.hpp"
#include "memory/support.hpp"
#include "support/log_capture.hpp"

namespace pelzan::memory::testing {
namespace {

using testsupport::LogCapture;

const char* kTarget = "pelzan::commands::pelzan_memory";

TEST_F(MemoryTest, LearningAddsAliasesCountsHitsAndRewritesTheNote) {
  LogCapture log(kTarget, spdlog::level::info);
  auto first = add_memory_correction(app(), " 他门 ", "他们", std::nullopt, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::optional<std::string>("pending"));
  auto s = stored();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].kind, "term");
  EXPECT_EQ(s.items[0].text, "他们");
  EXPECT_EQ(s.items[0].aliases, std::vector<std::string>{"他门"});
  EXPECT_EQ(s.items[0].note, "他门 → 他们");
  EXPECT_EQ(s.items[0].hits, 1u);
  EXPECT_EQ(s.items[0].id.size(), 36u);
  EXPECT_EQ(events(), std::vector<std::string>{"pelzan-memory-changed"}) << "a pending term is not mirrored";

  h().clock().advance(std::chrono::milliseconds(5));
  auto second = add_memory_correction(app(), "塔门", "他们", std::nullopt, false);
  ASSERT_TRUE(second);
  s = stored();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].aliases, (std::vector<std::string>{"他门", "塔门"}));
  EXPECT_EQ(s.items[0].hits, 2u);
  EXPECT_EQ(s.items[0].note, "他门 / 塔门 → 他们");
  EXPECT_EQ(s.items[0].updated_at, s.items[0].created_at + 5);
  EXPECT_EQ(log.count("[pelzan] term 2 → 2 chars (pending)"), 2u);
  EXPECT_FALSE(log.contains("他们")) << "the texts are never logged";
}

TEST_F(MemoryTest, GatesRefuseWithOneLineOrSilently) {
  LogCapture log(kTarget, spdlog::level::info);
  struct Case {
    const char* wrong;
    const char* right;
    bool gate_line;
  };
  const Case cases[] = {
      {"想要", "不想要", true}, {"can", "can't", true},       {"他门", "他们。", true},
      {"他门", "3号", true},     {"要", "不要", false},       {"他们 ", " 他们", false},
      {"他门", "四十一个字四十一个字四十一个字四十一个字四十一个字四十一个字四十一个字四十一个字十", false},
  };
  for (const auto& c : cases) {
    const auto before = log.count("[pelzan] correction not suggested as a term (gate)");
    auto r = add_memory_correction(app(), c.wrong, c.right, std::nullopt, true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << c.right;
    EXPECT_EQ(log.count("[pelzan] correction not suggested as a term (gate)") - before, c.gate_line ? 1u : 0u) << c.right;
  }
  EXPECT_FALSE(fs::exists(memory_file()));
  EXPECT_TRUE(events().empty());
}

TEST_F(MemoryTest, ApprovalFollowsThePreferenceAndConfirmation) {
  set_auto_approve(true);
  auto r = add_memory_correction(app(), "他门", "他们", std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<std::string>("approved"));
  EXPECT_EQ(events(), (std::vector<std::string>{"pelzan-config-updated", "pelzan-memory-changed"}));
  ASSERT_EQ(dictionary().entries.size(), 1u);
  EXPECT_EQ(dictionary().entries[0], (config::DictionaryEntry{"他们", {"他门"}}));
  EXPECT_TRUE(dictionary().enabled);
  EXPECT_NE(testsupport::read_file(config_file()).find("他们 (他门)"), std::string::npos);

  set_auto_approve(false);
  // A rejected term stays rejected unless confirmed.
  ASSERT_TRUE(with_memory_store([](MemoryStoreAccess& a) {
    a.edit().items.push_back(term("r", "向量库", "rejected"));
    return a.save();
  }));
  set_auto_approve(true);
  EXPECT_EQ(*add_memory_correction(app(), "像量库", "向量库", std::nullopt, false), std::optional<std::string>("rejected"));
  EXPECT_EQ(*add_memory_correction(app(), "向量裤", "向量库", std::nullopt, true), std::optional<std::string>("approved"));
  EXPECT_EQ(stored().items[1].aliases, (std::vector<std::string>{"像量库", "向量裤"}));
  EXPECT_EQ(dictionary().entries[1], (config::DictionaryEntry{"向量库", {"像量库", "向量裤"}}));
}

TEST_F(MemoryTest, AFailedSaveAnswersItsTextAndSendsNothing) {
  fs::create_directories(memory_file());
  auto r = add_memory_correction(app(), "他门", "他们", std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(dictionary().entries.empty());
  EXPECT_TRUE(cached().items.empty()) << "the learned term is dropped with its failed save";
}

TEST_F(MemoryTest, EightThreadsLearningAtOnceKeepEveryItem) {
  const char* rights[] = {"苹果", "香蕉", "橘子", "葡萄", "西瓜", "草莓", "芒果", "菠萝"};
  std::vector<std::thread> threads;
  for (const char* right : rights)
    threads.emplace_back([this, right] {
      for (const char* wrong : {"甲乙", "丙丁", "戊己"}) EXPECT_TRUE(add_memory_correction(app(), wrong, right, std::nullopt, false));
    });
  for (auto& t : threads) t.join();
  const auto s = stored();
  ASSERT_EQ(s.items.size(), 8u);
  for (const auto& i : s.items) EXPECT_EQ(i.hits, 3u) << i.text;
}

// ---- dictionary mirroring -------------------------------------------------------------------------

TEST(DictionaryLine, EntryLineForm) {
  EXPECT_EQ(dictionary_entry_line({"向量库", {}}), "向量库");
  EXPECT_EQ(dictionary_entry_line({"向量库", {"像量库", "向量裤"}}), "向量库 (像量库, 向量裤)");
  EXPECT_EQ(dictionary_raw_text({{"a", {}}, {"b", {"c"}}}), "a\nb (c)");
}

TEST_F(MemoryTest, WriteDictionaryEntriesJoinsWordsAndDropsShortAliases) {
  services_->config->lock_ignoring_poison()->user_dictionary.entries = {{"向量库", {"手写"}}, {"Kubernetes", {}}};
  ASSERT_TRUE(write_dictionary_entries(app(), {{"向量库", {"手写", "像量库", "x"}}, {"新词", {"新此"}}, {"新词", {"新次", "新此"}}}));
  const auto d = dictionary();
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0], (config::DictionaryEntry{"向量库", {"手写", "像量库"}}));
  EXPECT_EQ(d.entries[2], (config::DictionaryEntry{"新词", {"新此", "新次"}}));
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.raw_text, "向量库 (手写, 像量库)\nKubernetes\n新词 (新此, 新次)");
  EXPECT_FLOAT_EQ(d.threshold, 0.13f);
  EXPECT_EQ(events(), std::vector<std::string>{"pelzan-config-updated"});
  // config.json holds what memory holds.
  auto loaded = config::load_config();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->config.user_dictionary, d);
}

TEST_F(MemoryTest, ItemChangesWithdrawOnlyTheMirroredAliases) {
  MemoryItem approved = term("a", "向量库", "approved", {"像量库", "向量裤"});
  ASSERT_TRUE(mirror_term_to_dictionary(app(), approved.text, approved.aliases));
  services_->config->lock_ignoring_poison()->user_dictionary.entries[0].aliases.push_back("手写的");

  // A change of aliases alone writes nothing.
  h().clear_event_log();
  MemoryItem more = approved;
  more.aliases.push_back("象量库");
  mirror_item_change_to_dictionary(app(), approved, more);
  EXPECT_TRUE(events().empty());

  MemoryItem deleted = approved;
  deleted.deleted = true;
  mirror_item_change_to_dictionary(app(), approved, deleted);
  EXPECT_EQ(dictionary().entries[0], (config::DictionaryEntry{"向量库", {"手写的"}}));
  EXPECT_EQ(events(), std::vector<std::string>{"pelzan-config-updated"});

  // Text A → B: A loses its aliases, B comes in with them.
  ASSERT_TRUE(mirror_term_to_dictionary(app(), approved.text, approved.aliases));
  MemoryItem renamed = approved;
  renamed.text = "向量数据库";
  mirror_item_change_to_dictionary(app(), approved, renamed);
  EXPECT_EQ(dictionary().entries[0], (config::DictionaryEntry{"向量库", {"手写的"}}));
  EXPECT_EQ(dictionary().entries[1], (config::DictionaryEntry{"向量数据库", {"像量库", "向量裤"}}));

  // Pending → approved mirrors; name terms never do.
  MemoryItem pending = term("p", "新词", "pending");
  MemoryItem now_approved = pending;
  now_approved.status = "approved";
  mirror_item_change_to_dictionary(app(), pending, now_approved);
  EXPECT_EQ(dictionary().entries.back().word, "新词");
  MemoryItem name = now_approved;
  name.text = "李斯";
  name.name_contexts.emplace();
  const auto count = dictionary().entries.size();
  mirror_item_change_to_dictionary(app(), name, name);
  EXPECT_EQ(dictionary().entries.size(), count);
}

TEST_F(MemoryTest, APoisonedConfigurationLockIsLoggedAndLeavesTheDictionary) {
  LogCapture log(kTarget, spdlog::level::info);
  services_->config->set_poisoned(true);
  auto r = mirror_term_to_dictionary(app(), "向量库", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  MemoryItem pending = term("p", "新词", "pending");
  MemoryItem approved = pending;
  approved.status = "approved";
  mirror_item_change_to_dictionary(app(), pending, approved);
  EXPECT_EQ(log.count("[pelzan] dictionary sync failed: poisoned lock: another task failed inside"), 1u);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace pelzan::memory::testing
