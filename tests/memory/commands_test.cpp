// The memory page's commands, confirmed names and the term lookups, against a real memory
// file and config.json.
#include <gtest/gtest.h>

#include "memory/commands.hpp"
#include "memory/learning.hpp"
#include "memory/lookups.hpp"
#include "memory/support.hpp"
#include "dictation/review.hpp"
#include "memory/gates.hpp"

namespace pelzan::memory::testing {
namespace {

class MemoryCommandsTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    dictation::ReviewPorts ports;
    ports.is_term_candidate = [](std::string_view t) { return is_term_candidate(t); };
    dictation::install_review_ports(std::move(ports));
  }
  void TearDown() override {
    dictation::install_review_ports({});
    MemoryTest::TearDown();
  }
  void put(std::vector<MemoryItem> items) {
    ASSERT_TRUE(with_memory_store([&](MemoryStoreAccess& a) {
      a.edit().items = std::move(items);
      return a.save();
    }));
  }
};

TEST_F(MemoryCommandsTest, AddChecksKindTextAndNote) {
  struct Case {
    const char* kind;
    const char* text;
    std::optional<std::string> note;
    std::string error;  // empty: added
    std::string stored_text;
    std::optional<std::string> stored_note;
  };
  const Case cases[] = {
      {"Todo", "买牛奶", std::nullopt, "bad kind Todo", "", std::nullopt},
      {"todo ", "买牛奶", std::nullopt, "bad kind todo ", "", std::nullopt},
      {"todo", "   ", std::nullopt, "empty", "", std::nullopt},
      {"todo", "  买牛奶 ", std::nullopt, "", "买牛奶", std::nullopt},
      {"memo", "x", "   ", "", "x", std::nullopt},
      {"idea", "x", " a ", "", "x", " a "},
  };
  for (const auto& c : cases) {
    auto r = pelzan_memory_add(app(), c.kind, c.text, c.note);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.kind;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, c.stored_text);
    EXPECT_EQ(r->note, c.stored_note);
    EXPECT_EQ(r->status, "approved");
    EXPECT_EQ(r->hits, 0u);
    EXPECT_EQ(stored().items.back(), *r);
  }
  EXPECT_EQ(stored().items.size(), 3u);
  EXPECT_EQ(events(), std::vector<std::string>(3, "pelzan-memory-changed"));
}

TEST_F(MemoryCommandsTest, AddingATermMirrorsItBeforeTheMemoryEvent) {
  ASSERT_TRUE(pelzan_memory_add(app(), "term", "向量库", std::nullopt));
  EXPECT_EQ(events(), (std::vector<std::string>{"pelzan-config-updated", "pelzan-memory-changed"}));
  EXPECT_EQ(dictionary().entries, (std::vector<config::DictionaryEntry>{{"向量库", {}}}));
  EXPECT_EQ(dictionary().raw_text, "向量库");
}

TEST_F(MemoryCommandsTest, ListTrimsAndLowersTheQueryAndSortsNewestFirstStably) {
  MemoryItem a = term("a", "xABCx", "approved");
  MemoryItem b = term("b", "other", "approved");
  MemoryItem c = term("c", "third", "approved");
  b.updated_at = 2000;
  MemoryItem d = term("d", "李斯", "approved");
  d.name_contexts = std::vector<NameContext>{{"李思", "0123456789abcdef"}};
  put({a, b, c, d});
  auto ids = [](const std::vector<MemoryItem>& items) {
    std::string s;
    for (const auto& i : items) s += i.id;
    return s;
  };
  EXPECT_EQ(ids(pelzan_memory_list("all", " ABC ")), "a");
  EXPECT_EQ(ids(pelzan_memory_list(std::nullopt, "  ")), "bacd");
  const auto listed = pelzan_memory_list("term", "李思");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].aliases, std::vector<std::string>{"李思"}) << "name contexts are folded into aliases";
  EXPECT_FALSE(listed[0].name_contexts);
  EXPECT_TRUE(events().empty());
}

TEST_F(MemoryCommandsTest, DeleteRemovesOrLeavesATombstone) {
  MemoryItem local = term("local", "本地", "approved");
  MemoryItem synced = term("synced", "云端", "approved");
  synced.synced = true;
  MemoryItem named = term("named", "李斯", "approved");
  named.synced = true;
  named.name_contexts.emplace();
  put({local, synced, named});
  h().clock().advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(pelzan_memory_delete(app(), "local"));
  ASSERT_TRUE(pelzan_memory_delete(app(), "synced"));
  ASSERT_TRUE(pelzan_memory_delete(app(), "named"));
  ASSERT_TRUE(pelzan_memory_delete(app(), "nobody"));
  const auto s = stored();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].id, "synced");
  EXPECT_TRUE(s.items[0].deleted);
  EXPECT_EQ(s.items[0].updated_at, now_millis(h().clock()));
  EXPECT_TRUE(pelzan_memory_list("all", std::nullopt).empty());
  // Each delete announced itself, the unknown id too; the two terms took their aliases along.
  int memory_events = 0;
  for (const auto& e : events()) memory_events += e == "pelzan-memory-changed";
  EXPECT_EQ(memory_events, 4);
}

TEST_F(MemoryCommandsTest, UpdateAppliesThePatchRules) {
  MemoryItem memo = term("m", "memo", "approved");
  memo.kind = "memo";
  memo.note = "old";
  MemoryItem pending = term("p", "向量库", "pending", {"像量库"});
  MemoryItem approved = term("a", "甲乙", "approved", {"甲已"});
  MemoryItem named = term("n", "李斯", "approved");
  named.name_contexts = std::vector<NameContext>{{"李思", "0123456789abcdef"}};
  put({memo, pending, approved, named});
  EXPECT_EQ(pelzan_memory_update(app(), "m", {.status = "done"}).error(), "bad status done");
  EXPECT_EQ(pelzan_memory_update(app(), "m", {.kind = "Memo"}).error(), "bad kind Memo");
  EXPECT_EQ(pelzan_memory_update(app(), "x", {}).error(), "not found");
  EXPECT_TRUE(events().empty());

  h().clock().advance(std::chrono::milliseconds(7));
  auto same = pelzan_memory_update(app(), "m", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated_at, now_millis(h().clock()));
  EXPECT_EQ(same->note, "old");
  EXPECT_EQ(events(), std::vector<std::string>{"pelzan-memory-changed"});

  auto edited = pelzan_memory_update(app(), "m", {.text = "  ", .note = "\t"});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->text, "memo") << "an empty text changes nothing";
  EXPECT_FALSE(edited->note) << "a blank note removes it";
  EXPECT_EQ(pelzan_memory_update(app(), "m", {.text = " new ", .note = " kept "})->note, " kept ");
  EXPECT_EQ(stored().items[0].text, "new");

  // pending → approved mirrors the term; a new text moves its aliases to the new word.
  ASSERT_TRUE(pelzan_memory_update(app(), "p", {.status = "approved"}));
  EXPECT_EQ(dictionary().entries, (std::vector<config::DictionaryEntry>{{"向量库", {"像量库"}}}));
  ASSERT_TRUE(pelzan_memory_update(app(), "p", {.text = "向量数据库"}));
  EXPECT_EQ(dictionary().entries,
            (std::vector<config::DictionaryEntry>{{"向量库", {}}, {"向量数据库", {"像量库"}}}));

  // A confirmed name takes a status, refuses edits of its text, kind or note.
  auto rejected = pelzan_memory_update(app(), "n", {.text = "李斯 ", .status = "rejected", .kind = "term"});
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_EQ(rejected->aliases, std::vector<std::string>{"李思"});
  const std::string refusal = "Confirmed name corrections can only be learned from a committed review";
  EXPECT_EQ(pelzan_memory_update(app(), "n", {.note = ""}).error(), refusal);
  EXPECT_EQ(pelzan_memory_update(app(), "n", {.text = "李四"}).error(), refusal);
  EXPECT_EQ(pelzan_memory_update(app(), "n", {.kind = "memo"}).error(), refusal);
}

TEST_F(MemoryCommandsTest, AFailedSaveLeavesTheStoreAsItWasAndMirrorsAndSendsNothing) {
  fs::create_directories(memory_file());
  auto r = pelzan_memory_add(app(), "term", "向量库", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos);
  EXPECT_TRUE(cached().items.empty()) << "the list shows no item that the file does not hold";
  EXPECT_TRUE(dictionary().entries.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(MemoryCommandsTest, ConfirmedNamesKeepOneContextPerHeardAndAnchor) {
  const NameContextHint hint{"李思", "李斯", "0123456789abcdef"};
  ASSERT_TRUE(learn_confirmed_name(app(), hint));
  ASSERT_TRUE(learn_confirmed_name(app(), hint));
  auto s = stored();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].hits, 2u);
  EXPECT_EQ(s.items[0].name_contexts->size(), 1u);
  EXPECT_EQ(s.items[0].status, "approved");
  ASSERT_TRUE(learn_confirmed_name(app(), {"李思", "李斯", "fedcba9876543210"}));
  EXPECT_EQ(stored().items[0].name_contexts->size(), 2u);
  EXPECT_TRUE(dictionary().entries.empty()) << "names never reach the dictionary";
  EXPECT_EQ(events(), std::vector<std::string>(3, "pelzan-memory-changed"));

  // Saturated hits, a rejected name approved again.
  ASSERT_TRUE(with_memory_store([](MemoryStoreAccess& a) {
    a.edit().items[0].hits = 4294967295u;
    a.edit().items[0].status = "rejected";
    return a.save();
  }));
  ASSERT_TRUE(learn_confirmed_name(app(), hint));
  EXPECT_EQ(stored().items[0].hits, 4294967295u);
  EXPECT_EQ(stored().items[0].status, "approved");
  // A plain term of the same text is a different item.
  put({term("plain", "王五", "approved")});
  ASSERT_TRUE(learn_confirmed_name(app(), {"王武", "王五", "0123456789abcdef"}));
  EXPECT_EQ(stored().items.size(), 2u);
}

TEST_F(MemoryCommandsTest, AFailedSaveOfAConfirmedNameLeavesTheCacheAsItWas) {
  put({term("a", "甲乙", "approved")});
  const MemoryStore before = cached();
  fs::remove(memory_file());
  fs::create_directories(memory_file());
  EXPECT_FALSE(learn_confirmed_name(app(), {"李思", "李斯", "0123456789abcdef"}));
  EXPECT_EQ(cached(), before);
  EXPECT_TRUE(events().empty());
}

// ---- lookups ------------------------------------------------------------------------------------

TEST_F(MemoryCommandsTest, LookupsAnswerOnlyApprovedLiveTerms) {
  MemoryItem deleted = term("d", "删除", "approved");
  deleted.deleted = true;
  MemoryItem named = term("n", "李斯", "approved");
  named.name_contexts = std::vector<NameContext>{{"李思", "0123456789abcdef"},   {"李思", "0123456789abcde"},
                                                 {"李思", "0123456789abcdef0"},  {"李思", "0123456789ABCDEF"},
                                                 {"李斯", "0123456789abcdef"},   {"三块", "0123456789abcdef"},
                                                 {"李司", "fedcba9876543210"}};
  MemoryItem rejected_name = named;
  rejected_name.id = "rn";
  rejected_name.status = "rejected";
  put({term("p", "待定", "pending"), term("r", "拒绝", "rejected"), deleted, named, rejected_name,
       term("a", "他们", "approved", {"他门"})});
  EXPECT_EQ(approved_term_entries(), (std::vector<TermEntry>{{"他们", {"他门"}}}));
  EXPECT_EQ(approved_term_name_contexts(), (std::vector<NameContextHint>{{"李思", "李斯", "0123456789abcdef"},
                                                                         {"李司", "李斯", "fedcba9876543210"}}));
}

TEST_F(MemoryCommandsTest, CandidateRanking) {
  put({term("a", "他们", "approved", {"他门"}), term("b", "它门", "approved", {"它门"}),
       term("c", "她们", "approved", {"他门"})});
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    V candidates;
    std::string heard;
    bool keep_first;
    V hints;
    V want;
  };
  const Case cases[] = {
      {"promoted, the later entry first", {"塔们", "他们", "它们"}, " 他门 ", false, {}, {"她们", "他们", "塔们", "它们"}},
      {"keep_first", {"塔们", "他们", "它们"}, "他门", true, {}, {"塔们", "他们", "它们"}},
      {"a term equal to the heard text is not promoted", {"x", "y"}, "它门", false, {}, {"x", "y"}},
      {"term hints count as known", {"x", "y", "z"}, "q", false, {"z"}, {"z", "x", "y"}},
      {"at most six", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "q", false, {}, {"1", "2", "3", "4", "5", "6"}},
      {"adjacent repeats collapse", {"甲", "甲", "乙"}, "q", false, {}, {"甲", "乙"}},
      {"others repeat", {"甲", "乙", "甲"}, "q", false, {}, {"甲", "乙", "甲"}},
      {"empty", {}, "他门", true, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rank_candidates_by_name_memory(c.candidates, c.heard, c.keep_first, c.hints), c.want) << c.what;
}

TEST_F(MemoryCommandsTest, RankingWithOneTerm) {
  put({term("a", "他们", "approved", {"他门"})});
  using V = std::vector<std::string>;
  EXPECT_EQ(rank_candidates_by_name_memory({"塔们", "他们", "它们"}, "他门", false, {}), (V{"他们", "塔们", "它们"}));
  EXPECT_EQ(rank_candidates_by_name_memory({"塔们", "它们", "他们"}, "他门", true, {}), (V{"塔们", "他们", "它们"}));
}

TEST(FoldNameContexts, AppendsHeardFormsOnce) {
  MemoryItem item = term("a", "李斯", "approved", {"a"});
  item.name_contexts = std::vector<NameContext>{{"a", "x"}, {"b", "y"}, {"b", "z"}};
  const MemoryItem folded = fold_name_contexts(item);
  EXPECT_EQ(folded.aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(folded.name_contexts);
  EXPECT_TRUE(item.name_contexts) << "the item itself is unchanged";
}

TEST_F(MemoryCommandsTest, NameContextHintUsesTheMemoryGate) {
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef", true}, {"0123456789abcde", false}, {"0123456789abcdef0", false},
      {"0123456789ABCDEF", false}, {"0123456789abcdeg", false}};
  for (const auto& [anchor, ok] : cases) EXPECT_EQ(dictation::name_context_hint("李思", "李斯", anchor).has_value(), ok) << anchor;
  EXPECT_FALSE(dictation::name_context_hint("李思", "李思", "0123456789abcdef"));
  EXPECT_FALSE(dictation::name_context_hint("三块", "李斯", "0123456789abcdef")) << "an amount";
  EXPECT_FALSE(dictation::name_context_hint("李思", "2号", "0123456789abcdef"));
  EXPECT_TRUE(dictation::name_context_hint("Li Si", "李斯", "0123456789abcdef"));
  dictation::install_review_ports({});
  EXPECT_FALSE(dictation::name_context_hint("李思", "李斯", "0123456789abcdef")) << "no gate: no name is trusted";
}

}  // namespace
}  // namespace pelzan::memory::testing
