// The session order, the choice lists, tokens, the intent records and the JSON helpers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "agent/choices.hpp"
#include "agent/json_items.hpp"
#include "agent/records.hpp"

namespace pelzan::agent {
namespace {

AgentSession session(std::string id, std::string state, std::optional<std::string> started = std::nullopt) {
  AgentSession s;
  s.id = s.session_id = id;
  s.host = "claude";
  s.name = "n-" + id;
  s.cwd = "/w/" + id;
  s.repo_name = id;
  s.kind = "background";
  s.state = std::move(state);
  s.started_at = std::move(started);
  return s;
}

std::vector<std::string> ids(const std::vector<AgentSession>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.id);
  return out;
}

TEST(AgentSessionOrder, BlockedThenBusyThenTheRestNewestStartFirst) {
  struct Case {
    std::vector<AgentSession> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{session("a", "busy"), session("b", "idle"), session("c", "blocked")}, {"c", "a", "b"}},
      {{session("a", "idle"), session("b", "idle")}, {"a", "b"}},
      {{session("a", "blocked"), session("b", "blocked", "2024-01-01"), session("c", "blocked", "2024-02-01")},
       {"c", "b", "a"}},
      {{session("a", "Blocked"), session("b", "busy")}, {"b", "a"}},
      {{session("a", "busy", "2024-05"), session("b", "busy"), session("c", "blocked"), session("d", "idle")},
       {"c", "a", "b", "d"}},
      {{session("a", "busy", "2024-05"), session("b", "busy", "2024-05-01")}, {"b", "a"}},
  };
  for (auto c : cases) {
    std::stable_sort(c.in.begin(), c.in.end(), agent_session_order);
    EXPECT_EQ(ids(c.in), c.out);
  }
}

TEST(SessionChoices, BlockedListsLabelsAndOptions) {
  std::vector<AgentSession> all = {session("a", "Blocked"), session("b", "blocked"), session("c", "busy")};
  auto blocked = blocked_sessions(all);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]->id, "b");
  EXPECT_EQ(blocked_session_labels(all), (std::vector<std::string>{"n-b (b)"}));

  auto opts = session_options({&all[0], &all[1]});
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0], (IntentOption{"session-1", "[claude] n-a (a)", "a", "/w/a", "Blocked"}));
  EXPECT_EQ(opts[1].reason, "阻塞等待确认");

  std::vector<AgentSession> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(session(std::to_string(i), "idle"));
  std::vector<const AgentSession*> refs;
  for (const auto& s : seven) refs.push_back(&s);
  auto five = session_options(refs);
  ASSERT_EQ(five.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(five[i].id, "session-" + std::to_string(i + 1));
  EXPECT_EQ(session_options({refs[0]}).at(0).id, "session-1");
}

TEST(RepoChoices, ReasonsAndNumbering) {
  RepoCandidate two{"/w/web", "w/web", "web", false, {"名称匹配", "有活跃会话"}, 0};
  RepoCandidate none{"/w/api", "w/api", "api", true, {}, 0};
  auto matched = matched_repo_options({&two, &none});
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0], (IntentOption{"repo-1", "web", "/w/web", "/w/web", "名称匹配 · 有活跃会话"}));
  EXPECT_EQ(matched[1].id, "repo-2");
  EXPECT_EQ(matched[1].reason, "最近活跃仓库");

  std::vector<RepoCandidate> six(6, none);
  six[1].has_active_session = false;
  auto recent = recent_repo_options(six);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0].reason, "当前有活跃会话");
  EXPECT_EQ(recent[1].reason, "最近使用工程");
  EXPECT_EQ(recent[4].id, "repo-5");
}

TEST(AsciiWordTokens, SplitsAtEverythingButAsciiLettersAndDigits) {
  EXPECT_EQ(ascii_word_tokens("修复my-app Web x页面"), (std::vector<std::string>{"my", "app", "web"}));
  EXPECT_EQ(ascii_word_tokens("v2_api.ts"), (std::vector<std::string>{"v2", "api", "ts"}));
  EXPECT_TRUE(ascii_word_tokens("中文").empty());
}

TEST(LexiconEntries, InByteOrderOfTheTerm) {
  auto entries = lexicon_entries({{"b", {"y"}}, {"A", {"x", "z"}}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].term, "A");
  EXPECT_EQ(entries[0].aliases.size(), 2u);
  EXPECT_EQ(entries[1].term, "b");
}

TEST(JsonHelpers, StringItemsAndOptionalText) {
  auto items = nlohmann::json::parse(R"([" word ", 3, "", "　", null, "b"])");
  EXPECT_EQ(json_string_items(items), (std::vector<std::string>{"word", "b"}));
  EXPECT_EQ(json_string_items(nlohmann::ordered_json::parse(R"([" 　x"])")), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(json_string_items(nlohmann::json::object()).empty());
  EXPECT_TRUE(optional_text_value(std::nullopt).is_null());
  EXPECT_EQ(optional_text_value(std::string("t")), "t");
}

TEST(IntentRecords, AbsentOptionalKeysAreLeftOut) {
  EXPECT_EQ(json::to_text(IntentOption{"repo-2", "web", "/w/web", std::nullopt, std::nullopt}),
            R"({"id":"repo-2","label":"web","value":"/w/web"})");
  ResolvedIntent intent;
  intent.action = "dispatch_task";
  intent.ambiguities.push_back({"repo", "q", "/w", {IntentOption{"repo-1", "w", "/w", "/w", "r"}}});
  EXPECT_EQ(json::to_text(intent),
            R"({"rawUtterance":"","normalizedUtterance":"","action":"dispatch_task","mode":"","host":"","cwd":"",)"
            R"("targetLabel":"","taskPrompt":"","summary":"","commandPreview":"","engine":"","lexiconApplied":[],)"
            R"("ambiguities":[{"field":"repo","question":"q","selectedValue":"/w","options":[{"id":"repo-1",)"
            R"("label":"w","value":"/w","detail":"/w","reason":"r"}]}]})");
  intent.target_session_id = "s";
  EXPECT_NE(json::to_text(intent).find(R"("targetLabel":"","targetSessionId":"s","taskPrompt")"), std::string::npos);
}

}  // namespace
}  // namespace pelzan::agent
