// The agent's commands through the real dispatcher on the headless back end, and the
// readers of their request records.
#include <gtest/gtest.h>

#include "../dispatch/fixture.hpp"
#include "agent/requests.hpp"

namespace pelzan::dispatch::testing {
namespace {

TEST_F(DispatchTest, PreviewCommandAnswersTheComposedLineUnmasked) {
  start();
  auto r = invoke("pelzan_agent_preview_command",
                  {{"req",
                    {{"taskPrompt", "use sk-abcdefghijklmnop"},
                     {"host", "codex"},
                     {"action", "dispatch_task"},
                     {"mode", "plan"},
                     {"cwd", "/home/u/proj"},
                     {"rawUtterance", 5}}}});
  ASSERT_TRUE(r.ok) << r.json;
  const std::string line = r.value().get<std::string>();
  EXPECT_TRUE(line.starts_with("codex exec -C /home/u/proj --sandbox read-only 'use sk-abcdefghijklmnop\n\n")) << line;
  EXPECT_TRUE(line.ends_with("目标仓库: proj'")) << line;

  // The positional form with its optional fields left out.
  auto p = invoke("pelzan_agent_preview_command", {{"req", {"hc", "reply_agent", "plan", "/w", "ok", "h1"}}});
  ASSERT_TRUE(p.ok) << p.json;
  EXPECT_EQ(p.value(), "hc send h1 ok");
}

TEST_F(DispatchTest, PreviewRequestsThatCannotBeReadAreRefusedByName) {
  start();
  const std::string prefix = "invalid args `req` for command `pelzan_agent_preview_command`: ";
  const Json full = {{"host", "claude"}, {"action", "a"}, {"mode", "m"}, {"cwd", "/"}, {"taskPrompt", "t"}};
  auto with = [&](const std::string& key, Json value) {
    Json j = full;
    j[key] = std::move(value);
    return j;
  };
  auto without = [&](const std::string& key) {
    Json j = full;
    j.erase(key);
    return j;
  };
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json::object(),
       "invalid args `req` for command `pelzan_agent_preview_command`: command pelzan_agent_preview_command missing "
       "required key req"},
      {{{"req", without("host")}}, prefix + "missing field `host`"},
      {{{"req", Json::object()}}, prefix + "missing field `host`"},
      {{{"req", with("cwd", 3)}}, prefix + "invalid type: integer `3`, expected a string"},
      {{{"req", with("taskPrompt", nullptr)}}, prefix + "invalid type: null, expected a string"},
      {{{"req", with("targetSessionId", 42)}}, prefix + "invalid type: integer `42`, expected a string"},
      {{{"req", {"claude", "a", "m", "/"}}}, prefix + "invalid length 4, expected struct PreviewCommandRequest with 7 elements"},
      {{{"req", {"claude", "a", "m", "/", "t", "s", "n", "x"}}}, prefix + "invalid length 8, expected fewer elements in array"},
      {{{"req", "claude"}}, prefix + "invalid type: string \"claude\", expected struct PreviewCommandRequest"},
      {{{"req", 1.5}}, prefix + "invalid type: floating point `1.5`, expected struct PreviewCommandRequest"},
      // Two missing fields: the first in field order; two wrong values: the first in key order.
      {{{"req", {{"taskPrompt", "t"}, {"cwd", "/"}, {"host", "x"}}}}, prefix + "missing field `action`"},
      {{{"req", {{"mode", 1}, {"host", 2}, {"action", "a"}, {"cwd", "/"}, {"taskPrompt", "t"}}}},
       prefix + "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = invoke("pelzan_agent_preview_command", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // A key in another letter case is an unknown member, skipped.
  Json misspelt = without("taskPrompt");
  misspelt["TaskPrompt"] = "t";
  auto r = invoke("pelzan_agent_preview_command", {{"req", misspelt}});
  EXPECT_EQ(r.error(), prefix + "missing field `taskPrompt`");
}

TEST(AgentRequestReaders, FollowTheRecordRules) {
  using agent::DispatchAgentRequest;
  using agent::McpSetupRequest;
  using agent::ResolveIntentRequest;
  auto read_resolve = [](const char* text) { return json::from_value<ResolveIntentRequest>(Json::parse(text)); };
  auto read_dispatch = [](const char* text) { return json::from_value<DispatchAgentRequest>(Json::parse(text)); };

  auto ok = read_resolve(R"({"utterance":"   ","forceMode":null,"extra":[1,2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->utterance, "   ");
  EXPECT_FALSE(ok->force_mode);
  EXPECT_EQ(read_resolve(R"({"utterance":null})").error().text(), "invalid type: null, expected a string");
  EXPECT_EQ(read_resolve(R"({})").error().text(), "missing field `utterance`");
  EXPECT_EQ(read_resolve(R"(["x"])")->utterance, "x");
  EXPECT_EQ(read_resolve(R"([])").error().text(), "invalid length 0, expected struct ResolveIntentRequest with 4 elements");
  EXPECT_EQ(read_resolve(R"(["a","b","c","d","e"])").error().text(), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(read_resolve("null").error().text(), "invalid type: null, expected struct ResolveIntentRequest");

  auto five = read_dispatch(R"(["a","b","c","d","e"])");
  ASSERT_TRUE(five);
  EXPECT_FALSE(five->raw_utterance);
  EXPECT_EQ(read_dispatch(R"({"host":"claude"})").error().text(), "missing field `action`");
  EXPECT_EQ(read_dispatch(R"({"mode":1,"host":2})").error().text(), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_dispatch(R"(true)").error().text(), "invalid type: boolean `true`, expected struct DispatchAgentRequest");

  EXPECT_TRUE(json::from_value<McpSetupRequest>(Json::parse(R"({"enable":true})"))->enable);
  EXPECT_EQ(json::from_value<McpSetupRequest>(Json::parse(R"({"enable":"yes"})")).error().text(),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(json::from_value<McpSetupRequest>(Json::parse(R"("x")")).error().text(),
            "invalid type: string \"x\", expected struct McpSetupRequest");
}

}  // namespace
}  // namespace pelzan::dispatch::testing

namespace pelzan::dispatch::testing {
namespace {

// The agent commands with fake tools in the fixture's HOME.
class AgentCommandTest : public DispatchTest {
 protected:
  EnvVar path_{"PATH", std::string("/usr/bin:/bin")};
  fs::path bin() { return root_ / "home" / ".local" / "bin"; }
  void tool(const std::string& name, const std::string& body) {
    write_file(bin() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin() / name, fs::perms(0755));
  }
};

TEST_F(AgentCommandTest, ResolveRefusesABlankUtteranceBeforeAnyScan) {
  tool("claude", "touch '" + (root_ / "scanned").string() + "'; echo '[]'");
  start();
  auto r = invoke("pelzan_agent_resolve_intent", {{"req", {{"utterance", " \n\t　"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "语音内容为空");
  EXPECT_FALSE(fs::exists(root_ / "scanned"));
  auto missing = invoke("pelzan_agent_resolve_intent", {{"req", {{"preferredHost", "hc"}}}});
  EXPECT_EQ(missing.error(), "invalid args `req` for command `pelzan_agent_resolve_intent`: missing field `utterance`");
}

TEST_F(AgentCommandTest, ResolveAnswersFromTheToolsSessionsAndTheLexicon) {
  tool("claude", "echo '{\"agents\":[{\"id\":\"c1\",\"name\":\"fixer\",\"state\":\"waiting\",\"cwd\":\"/w/shop\"}]}'");
  tool("hc", "echo '[{\"id\":\"h1\",\"status\":\"waiting\",\"cwd\":\"/w/site\"}]'");
  {
    auto guard = services_->config->lock();
    (*guard)->user_dictionary.enabled = true;
    (*guard)->user_dictionary.entries = {{"Beta", {"贝塔"}}, {"Bravo", {"贝塔"}}};
  }
  start();
  auto r = invoke("pelzan_agent_resolve_intent", {{"req", {{"utterance", " 给卡住的会话回一下，贝塔先选第一个方案 "}}}});
  ASSERT_TRUE(r.ok) << r.json;
  auto v = r.value();
  EXPECT_EQ(v["rawUtterance"], "给卡住的会话回一下，贝塔先选第一个方案");
  EXPECT_EQ(v["action"], "reply_agent");
  EXPECT_EQ(v["engine"], "local");
  EXPECT_EQ(v["targetSessionId"], "c1");  // both wait; the claude session is listed first
  EXPECT_FALSE(v.contains("contextNote"));
  ASSERT_EQ(v["ambiguities"].size(), 2u);
  EXPECT_EQ(v["ambiguities"][0]["field"], "term");
  EXPECT_EQ(v["ambiguities"][1]["field"], "session");
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rawUtterance", "normalizedUtterance", "action", "mode", "host", "cwd",
                                            "targetLabel", "targetSessionId", "taskPrompt", "summary", "commandPreview",
                                            "engine", "lexiconApplied", "ambiguities"}));
}

TEST_F(AgentCommandTest, AHangingToolDelaysTheAnswerByItsLimitOnly) {
  tool("claude", "exec sleep 30");
  start();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = invoke("pelzan_agent_resolve_intent", {{"req", {{"utterance", "修一下登录"}, {"forceMode", "plan"}}}});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["action"], "dispatch_task");
  EXPECT_EQ(r.value()["mode"], "plan");
  EXPECT_EQ(r.value()["cwd"], (root_ / "home").string());  // no repository: the home folder
  EXPECT_GE(took, std::chrono::milliseconds(2200));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace pelzan::dispatch::testing
