// The rule router, scenario by scenario.
#include <gtest/gtest.h>

#include "agent/router.hpp"
#include "support/env.hpp"
#include "text/text.hpp"

namespace pelzan::agent {
namespace {

AgentSession candidate_session(std::string id, std::string host, std::string state, std::string cwd = "/w/app") {
  AgentSession s;
  s.id = s.session_id = id;
  s.host = std::move(host);
  s.name = "n" + id;
  s.cwd = std::move(cwd);
  s.repo_name = "app";
  s.kind = "background";
  s.state = std::move(state);
  return s;
}

AgentRepo repo(std::string path, std::string name, bool active = false, bool blocked = false) {
  return AgentRepo{std::move(path), name, "w/" + name, active, blocked};
}

ResolveIntentRequest ask(std::string utterance) { return ResolveIntentRequest{std::move(utterance), {}, {}, {}}; }

ResolvedIntent route(const ResolveIntentRequest& req, const std::vector<AgentRepo>& repos = {},
                     const std::vector<AgentSession>& sessions = {}, std::optional<LlmIntentJson> advice = {}) {
  return resolve_intent_rules(req, {}, repos, sessions, std::nullopt, advice);
}

TEST(IntentRules, ActionAndMode) {
  const std::vector<AgentSession> waiting = {candidate_session("1", "claude", "blocked")};
  auto plan = route(ask("先别改，帮我看看登录页为什么白屏"), {}, waiting);
  EXPECT_EQ(plan.action, "dispatch_task");
  EXPECT_EQ(plan.mode, "plan");
  EXPECT_EQ(plan.engine, "local");
  EXPECT_FALSE(plan.target_session_id);

  auto forced = ask("只读看一下");
  forced.force_mode = "execute";
  EXPECT_EQ(route(forced).mode, "execute");
  forced.force_mode = "PLAN";
  EXPECT_EQ(route(forced).mode, "plan");  // the text decides
  auto plain = ask("修复它");
  plain.force_mode = "PLAN";
  EXPECT_EQ(route(plain).mode, "execute");
  EXPECT_EQ(route(ask("fix it"), {}, {}, LlmIntentJson{.mode = "plan"}).mode, "plan");
  EXPECT_EQ(route(ask("fix it"), {}, {}, LlmIntentJson{.mode = "Plan"}).mode, "execute");

  auto advice_reply = route(ask("继续"), {}, {}, LlmIntentJson{.action = "reply_agent"});
  EXPECT_EQ(advice_reply.action, "dispatch_task");
  EXPECT_EQ(advice_reply.engine, "llm");

  auto host = ask("x");
  host.preferred_host = "Codex";
  EXPECT_EQ(route(host).host, "claude");
  host.preferred_host = "hc";
  EXPECT_EQ(route(host).host, "hc");
}

TEST(IntentRules, Replies) {
  const std::vector<AgentSession> two = {candidate_session("1", "claude", "idle"),
                                         candidate_session("2", "hc", "blocked"),
                                         candidate_session("3", "claude", "blocked", "/w/other")};
  auto r = route(ask("给刚才卡住的会话回一下，先选第一个方案"), {}, two);
  EXPECT_EQ(r.action, "reply_agent");
  EXPECT_EQ(r.task_prompt, "请选择第一个方案。");
  EXPECT_EQ(r.target_session_id, "2");
  EXPECT_EQ(r.host, "hc");
  EXPECT_EQ(r.cwd, "/w/app");
  EXPECT_EQ(r.target_label, "[hc] n2 (blocked)");
  EXPECT_EQ(r.summary, "回复会话 · n2");
  ASSERT_EQ(r.ambiguities.size(), 1u);
  EXPECT_EQ(r.ambiguities[0].field, "session");
  EXPECT_EQ(r.ambiguities[0].selected_value, "2");
  ASSERT_EQ(r.ambiguities[0].options.size(), 2u);
  EXPECT_EQ(r.ambiguities[0].options[1].reason, "阻塞等待确认");
  EXPECT_EQ(r.command_preview, "hc send 2 '请选择第一个方案。'");

  const std::vector<AgentSession> one = {candidate_session("9", "claude", "idle")};
  auto bare = route(ask("回一下，"), {}, one);
  EXPECT_EQ(bare.task_prompt, "回一下，");
  EXPECT_TRUE(bare.ambiguities.empty());
  EXPECT_EQ(route(ask("回一下"), {}, one).task_prompt, "回一下。");

  auto preferred = ask("回复一下 ok");
  preferred.preferred_host = "codex";
  auto to_claude = route(preferred, {}, one);
  EXPECT_EQ(to_claude.host, "claude");
  EXPECT_EQ(to_claude.command_preview, "claude --resume 9 --bg '回复一下 ok。'");
  auto with_advice = route(ask("回一下"), {}, one, LlmIntentJson{.task_prompt = " 同意 ", .summary = " s "});
  EXPECT_EQ(with_advice.task_prompt, "同意");
  EXPECT_EQ(with_advice.summary, "s");
}

TEST(IntentRules, RepositoryScoresAndQuestions) {
  auto web = route(ask("改一下 web 的按钮"), {repo("/w/my-web", "my-web"), repo("/w/web", "web")});
  EXPECT_EQ(web.cwd, "/w/web");
  EXPECT_EQ(web.target_label, "w/web");
  EXPECT_TRUE(web.ambiguities.empty());  // my-web earned nothing

  auto shop = route(ask("shop 的后台"), {repo("/w/shop-web", "shop-web", true, true), repo("/w/shop-admin", "shop-admin")});
  EXPECT_EQ(shop.cwd, "/w/shop-admin");
  ASSERT_EQ(shop.ambiguities.size(), 1u);
  const auto& q = shop.ambiguities[0];
  EXPECT_EQ(q.question, "检测到多个匹配的本地工程仓库，要派发到哪一个？");
  EXPECT_EQ(q.selected_value, "/w/shop-admin");
  ASSERT_EQ(q.options.size(), 2u);
  EXPECT_EQ(q.options[0], (IntentOption{"repo-1", "shop-admin", "/w/shop-admin", "/w/shop-admin",
                                         "命中项目词 \"shop\" · 语义线索 (后台/管理端)"}));
  EXPECT_EQ(q.options[1].reason, "命中项目词 \"shop\" · 存在等待确认会话");

  // A whole-name hit with a token hit stands alone against a token hit with a role group.
  auto alone = route(ask("shopapi 的后台 api"), {repo("/w/shop-admin", "shop-admin"), repo("/w/shopapi", "shopapi")});
  EXPECT_EQ(alone.cwd, "/w/shopapi");

  auto nothing = route(ask("帮我修一下"), {repo("/w/a", "a"), repo("/w/b", "b")});
  EXPECT_EQ(nothing.cwd, "/w/a");
  ASSERT_EQ(nothing.ambiguities.size(), 1u);
  EXPECT_EQ(nothing.ambiguities[0].question, "未直接听出仓库名，请选择目标工程目录：");
  EXPECT_EQ(nothing.ambiguities[0].options[1].reason, "最近使用工程");

  auto outside = ask("修一下");
  outside.preferred_repo = "/code/shop/web";
  auto o = route(outside, {repo("/w/a", "a"), repo("/w/b", "b")});
  EXPECT_EQ(o.cwd, "/code/shop/web");
  EXPECT_EQ(o.target_label, "shop/web");
  EXPECT_TRUE(o.ambiguities.empty());
  outside.preferred_repo = "  ";  // blank: the resolver chooses, yet no question is raised
  auto blank = route(outside, {repo("/w/a", "a"), repo("/w/b", "b")});
  EXPECT_EQ(blank.cwd, "/w/a");
  EXPECT_TRUE(blank.ambiguities.empty());

  const std::string thirty = "请帮我把登录页面的白屏问题彻底修复一下并且补上对应的单元测试好吗";
  ASSERT_GE(text::count_chars(thirty), 30u);
  auto s = route(ask(thirty), {repo("/w/a", "a")});
  EXPECT_EQ(s.summary, std::string(text::take_chars(thirty, 20)));
  EXPECT_TRUE(s.command_preview.starts_with("claude --bg '"));
}

TEST(IntentRules, NoRepositoryMeansTheHomeFolderAndLexiconQuestionsComeFirst) {
  auto r = resolve_intent_rules(ask(" 贝塔 后台 "), {{"Beta", {"贝塔"}}, {"Bravo", {"贝塔"}}},
                                {repo("/w/a-admin", "a-admin"), repo("/w/b-admin", "b-admin")}, {}, std::nullopt, {});
  EXPECT_EQ(r.raw_utterance, "贝塔 后台");
  EXPECT_EQ(r.normalized_utterance, "Beta 后台");
  EXPECT_EQ(r.lexicon_applied, (std::vector<std::string>{"贝塔 → Beta"}));
  ASSERT_EQ(r.ambiguities.size(), 2u);
  EXPECT_EQ(r.ambiguities[0].field, "term");
  EXPECT_EQ(r.ambiguities[1].field, "repo");


  testsupport::EnvVar env("HOME", std::string("/home/someone"));
  auto home = route(ask("x"));
  EXPECT_EQ(home.cwd, "/home/someone");
  EXPECT_EQ(home.target_label, "home/someone");
}

}  // namespace
}  // namespace pelzan::agent
