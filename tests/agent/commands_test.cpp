// The agent's commands through the real dispatcher on the headless back end, and the
// readers of their request records.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "../dispatch/fixture.hpp"
#include "fake_tools.hpp"
#include "agent/command.hpp"
#include "agent/hosts.hpp"
#include "agent/offered.hpp"
#include "agent/requests.hpp"
#include "agent/runs.hpp"
#include "config/paths.hpp"
#include "core/store_file.hpp"
#include "support/faults.hpp"
#include "support/hang_guard.hpp"
#include "support/wait.hpp"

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
  fs::path app_data_ = root_ / "appdata";
  void SetUp() override {
    DispatchTest::SetUp();
    agent::reset_offered_folders_for_tests();
    agent::reset_agent_host_cache_for_tests();
    fs::create_directories(app_data_);
    config::install_app_data_resolver([this]() -> std::expected<fs::path, std::string> { return app_data_; });
  }
  void TearDown() override {
    agent::reset_offered_folders_for_tests();
    DispatchTest::TearDown();
  }
  fs::path bin() { return root_ / "home" / ".local" / "bin"; }
  void tool(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    write_file(bin() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin() / name, mode);
  }
  // A tool that records its arguments (one a line), folder, PATH, standard streams and session.
  void recording_tool(const std::string& name) {
    const std::string rec = (root_ / name).string();
    tool(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec + ".argv.tmp'\n"
               "pwd > '" + rec + ".cwd'\nprintf '%s' \"$PATH\" > '" + rec + ".path'\n"
               "io=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$io\" > '" + rec + ".stdio'\n"
               "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > '" + rec + ".session'\n"
               "mv '" + rec + ".argv.tmp' '" + rec + ".argv'");
  }
  // Waits (within a minute) for a file the fake tool writes last.
  bool await_file(const fs::path& p) {
    (void)pelzan::testsupport::wait_until_true([&] { return fs::exists(p); });
    return fs::exists(p);
  }
  Json dispatch_req(std::string host, std::string cwd, std::string prompt = "修复登录") {
    return {{"req", {{"host", host}, {"action", "dispatch_task"}, {"mode", "plan"}, {"cwd", cwd}, {"taskPrompt", prompt}}}};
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

namespace pelzan::dispatch::testing {
namespace {

TEST_F(AgentCommandTest, DispatchRefusalsStartNothing) {
  const fs::path repo = root_ / "home" / "repo";
  fs::create_directories(repo);
  fs::create_symlink("/usr", repo / "out");
  start();
  // A blank task comes first, even with no tool installed.
  EXPECT_EQ(invoke("pelzan_agent_dispatch", dispatch_req("claude", repo.string(), " \n ")).error(), "派发指令不能为空");
  const std::string refused = "invalid args `req` for command `pelzan_agent_dispatch`: `cwd` is not a folder this program offered";
  EXPECT_EQ(invoke("pelzan_agent_dispatch", dispatch_req("claude", repo.string())).error(), refused);
  agent::offer_folder(repo.string());
  EXPECT_EQ(invoke("pelzan_agent_dispatch", dispatch_req("claude", (repo / "out").string())).error(), refused);
  EXPECT_EQ(invoke("pelzan_agent_dispatch", dispatch_req("Codex", repo.string())).error(),
            "未在本机找到宿主命令 `claude`，请先确认已安装");
  tool("claude", "exit 0", fs::perms(0644));
  EXPECT_EQ(invoke("pelzan_agent_dispatch", dispatch_req("claude", repo.string())).error(),
            "启动 " + (bin() / "claude").string() + " 失败: Permission denied");
  Json reply = dispatch_req("claude", repo.string());
  reply["req"]["action"] = "reply_agent";
  reply["req"]["targetSessionId"] = "--help";
  EXPECT_EQ(invoke("pelzan_agent_dispatch", reply).error(),
            "invalid args `req` for command `pelzan_agent_dispatch`: `targetSessionId` must not begin with \"-\"");
  agent::offer_folder("-rf");
  EXPECT_EQ(invoke("pelzan_agent_dispatch", dispatch_req("agy", "-rf")).error(),
            "invalid args `req` for command `pelzan_agent_dispatch`: `cwd` must not begin with \"-\"");
  EXPECT_TRUE(agent::load_agent_runs().empty());
  EXPECT_TRUE(h().events_named("pelzan-agent-runs-updated").empty());
}

TEST_F(AgentCommandTest, DispatchStartsTheToolDetachedAndRecordsTheRun) {
  const fs::path repo = root_ / "home" / "shop";
  fs::create_directories(repo);
  recording_tool("claude");
  start();
  auto status = invoke("pelzan_agent_status");  // offers nothing here: no session, no project
  ASSERT_TRUE(status.ok) << status.json;
  for (const char* f : {"claude.argv", "claude.cwd", "claude.path", "claude.stdio", "claude.session"}) fs::remove(root_ / f);
  agent::offer_folder(repo.string());
  Json req = dispatch_req("unknown", repo.string(), "  --dangerously-x use sk-abcdefghijklmnop ");
  req["req"]["rawUtterance"] = "  " + std::string(60, 'a') + " ";
  auto r = invoke("pelzan_agent_dispatch", req);
  ASSERT_TRUE(r.ok) << r.json;
  auto v = r.value();
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["host"], "claude");
  EXPECT_EQ(v["cwd"], repo.string());
  EXPECT_NE(v["commandPreview"].get<std::string>().find("[REDACTED]"), std::string::npos);
  const auto pid = v["pid"].get<std::uint32_t>();

  ASSERT_TRUE(await_file(root_ / "claude.argv"));
  const std::string argv = read_file(root_ / "claude.argv");
  EXPECT_TRUE(argv.starts_with("--bg\n--permission-mode\nplan\n --dangerously-x use sk-abcdefghijklmnop\n\n")) << argv;
  EXPECT_EQ(read_file(root_ / "claude.cwd"), repo.string() + "\n");
  EXPECT_EQ(read_file(root_ / "claude.path"), agent::extended_search_path());
  EXPECT_EQ(read_file(root_ / "claude.stdio"), "/dev/null\n/dev/null\n/dev/null\n");
  const std::string session = read_file(root_ / "claude.session");
  EXPECT_EQ(session, std::to_string(pid) + " " + std::to_string(pid) + "\n");  // leads its own session
  (void)pelzan::testsupport::wait_until_true([&] { return !fs::exists("/proc/" + std::to_string(pid)); });
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the ended tool was not reaped";

  EXPECT_TRUE(h().wait_for_event("pelzan-agent-runs-updated"));
  auto runs = agent::load_agent_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].summary, std::string(48, 'a'));
  EXPECT_EQ(runs[0].repo_name, "shop");
  EXPECT_EQ(runs[0].pid, pid);
  EXPECT_EQ(runs[0].command_preview, v["commandPreview"]);

  // The preview of the same request shows the word.
  req["req"].erase("rawUtterance");
  auto preview = invoke("pelzan_agent_preview_command", req);
  EXPECT_NE(preview.value().get<std::string>().find("sk-abcdefghijklmnop"), std::string::npos);

  auto again = invoke("pelzan_agent_status");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value()["recentRuns"].size(), 1u);
}

// A run history that cannot be read or is damaged costs the history only: the dispatch starts the
// tool and answers, the file goes aside as it was under its damaged name, and the run is recorded
// in a new history.
TEST_F(AgentCommandTest, ADispatchOverAHistoryThatCannotBeReadSetsItAsideAndRecordsTheRun) {
  const fs::path repo = root_ / "home" / "shop";
  fs::create_directories(repo);
  tool("claude", "exit 0");
  start();
  const fs::path runs = app_data_ / "pelzan-agent-runs.json";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(runs.c_str(), 0600), 0); }},
      {"a file past the bound",
       [&] {
         write_file(runs, "[]");
         fs::resize_file(runs, core::kStoreFileLimit + 1024 * 1024);  // sparse
       }},
      {"a damaged file", [&] { write_file(runs, "[{\"id\":"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    agent::reset_agent_runs_store_for_tests();
    for (const auto& e : fs::directory_iterator(app_data_)) fs::remove_all(e.path());
    c.make();
    const auto type = fs::symlink_status(runs).type();
    const auto size = type == fs::file_type::regular ? fs::file_size(runs) : 0;
    agent::offer_folder(repo.string());
    InvokeResult r;
    ASSERT_TRUE(testsupport::answers_within([&] { r = invoke("pelzan_agent_dispatch", dispatch_req("claude", repo.string())); },
                                            {runs}))
        << "the dispatch blocked";
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.value()["ok"], true);
    EXPECT_FALSE(r.value().contains("notRecorded")) << r.json;
    auto status = invoke("pelzan_agent_status");
    ASSERT_TRUE(status.ok) << status.json;
    EXPECT_EQ(status.value()["recentRuns"].size(), 1u);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(app_data_))
      if (e.path().filename().string().starts_with("pelzan-agent-runs.json.damaged-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), type) << "moved aside as it was";
    if (type == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(kept[0]), size);
    }
  }
  agent::reset_agent_runs_store_for_tests();
}

// A history that can neither be read nor moved aside (a folder at its path on a read-only file
// system, in a mount namespace of the test's own): the tool starts all the same, and the answer
// says that the run was not recorded.
TEST_F(AgentCommandTest, ADispatchWhoseRunCannotBeRecordedSaysSo) {
  const fs::path repo = root_ / "home" / "shop";
  fs::create_directories(repo);
  tool("claude", "touch '" + (root_ / "started").string() + "'");
  const fs::path runs = app_data_ / "pelzan-agent-runs.json";
  const auto result = testsupport::run_on_private_tmpfs(app_data_, "256k", [&](const auto& say) {
    std::error_code ec;
    fs::create_directory(runs, ec);
    if (ec || ::mount(nullptr, app_data_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 3;
    agent::reset_agent_runs_store_for_tests();
    start();
    agent::offer_folder(repo.string());
    auto r = invoke("pelzan_agent_dispatch", dispatch_req("claude", repo.string()));
    say(std::string(r.ok ? "ok " : "failed ") + r.json);
    return 0;
  });
  if (!result.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
  ASSERT_TRUE(result.said.starts_with("ok ")) << result.said;
  const Json answer = Json::parse(result.said.substr(3));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["notRecorded"], std::string(agent::kRunNotRecorded) + " " + runs.string() +
                                       " could not be read (Is a directory (os error 21), and could not be moved "
                                       "aside: Read-only file system (os error 30)) and is left as it is until the "
                                       "program starts again");
  EXPECT_TRUE(await_file(root_ / "started")) << "the tool was not started";
}

TEST_F(AgentCommandTest, AFolderGoneSinceItWasOfferedFallsBackToHome) {
  const fs::path repo = root_ / "home" / "gone";
  fs::create_directories(repo);
  recording_tool("codex");
  start();
  agent::offer_folder(repo.string());
  fs::remove(repo);
  Json req = dispatch_req("codex", repo.string());
  req["req"]["rawUtterance"] = "  key sk-abcdefghijklmnop ";
  auto r = invoke("pelzan_agent_dispatch", req);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["cwd"], (root_ / "home").string());
  ASSERT_TRUE(await_file(root_ / "codex.argv"));
  EXPECT_TRUE(read_file(root_ / "codex.argv").starts_with("exec\n-C\n" + repo.string() + "\n--sandbox\n"));
  EXPECT_EQ(read_file(root_ / "codex.cwd"), (root_ / "home").string() + "\n");
  EXPECT_EQ(agent::load_agent_runs().at(0).repo_name, "home");
  EXPECT_EQ(agent::load_agent_runs().at(0).summary, "key [REDACTED]");
}

TEST_F(AgentCommandTest, TheResolvedAndTheStatusFoldersMayBeDispatchedTo) {
  agent::testing::OutsideTempDir repos;
  if (repos.path().empty()) GTEST_SKIP() << repos.why();
  const std::string web = repos.make("shop-web").string();
  const std::string admin = repos.make("shop-admin").string();
  const std::string api = repos.make("api").string();
  tool("claude", "if [ \"$1\" = agents ]; then echo '[{\"id\":\"s1\",\"cwd\":\"" + web +
                     "\",\"state\":\"waiting\"}]'; exit 0; fi\npwd >> '" + (root_ / "ran").string() + "'");
  write_file(root_ / "home" / ".claude.json", "{\"projects\":{\"" + admin + "\":{}}}");
  start();
  auto intent = invoke("pelzan_agent_resolve_intent", {{"req", {{"utterance", "shop 的后台"}}}});
  ASSERT_TRUE(intent.ok) << intent.json;
  EXPECT_EQ(intent.value()["cwd"], admin);
  EXPECT_TRUE(invoke("pelzan_agent_dispatch", dispatch_req("claude", admin)).ok);
  EXPECT_TRUE(invoke("pelzan_agent_dispatch", dispatch_req("claude", web + "/")).ok);  // an option's folder
  EXPECT_FALSE(invoke("pelzan_agent_dispatch", dispatch_req("claude", api)).ok);

  // A preferred folder is not offered by the answer.
  auto preferred = invoke("pelzan_agent_resolve_intent", {{"req", {{"utterance", "x"}, {"preferredRepo", api}}}});
  EXPECT_EQ(preferred.value()["cwd"], api);
  EXPECT_FALSE(invoke("pelzan_agent_dispatch", dispatch_req("claude", api)).ok);

  agent::reset_offered_folders_for_tests();
  auto status = invoke("pelzan_agent_status");
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_EQ(status.value()["repos"].size(), 2u);
  EXPECT_EQ(status.value()["repos"][0]["hasBlockedSession"], true);
  EXPECT_TRUE(invoke("pelzan_agent_dispatch", dispatch_req("claude", web)).ok);
  EXPECT_TRUE(invoke("pelzan_agent_dispatch", dispatch_req("claude", admin)).ok);
}

TEST_F(AgentCommandTest, StatusOnAnEmptyMachine) {
  if (fs::exists("/usr/local/bin/claude") || fs::exists("/usr/bin/claude")) GTEST_SKIP();
  start();
  auto r = invoke("pelzan_agent_status");
  ASSERT_TRUE(r.ok) << r.json;
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(r.json,
            R"({"hosts":[{"id":"claude","name":"Claude Code","installed":false},{"id":"hc","name":"Herdr","installed":false},)"
            R"({"id":"codex","name":"Codex","installed":false},{"id":"agy","name":"Antigravity","installed":false}],)"
            R"("sessions":[],"repos":[],"lexiconCount":0,"memoryCount":0,"mcpInstalled":false,"mcpCommand":)"
            "\"claude mcp add -s user pelzan -- " + agent::shell_quote(exe) + R"( mcp","recentRuns":[]})");
}

TEST_F(AgentCommandTest, CardCloseAndMcpSetupAnswer) {
  start();
  auto close = invoke("pelzan_agent_card_close");
  ASSERT_TRUE(close.ok) << close.json;
  EXPECT_EQ(close.json, "null");
  auto setup = invoke("pelzan_agent_mcp_setup", {{"req", {{"enable", false}}}});
  ASSERT_TRUE(setup.ok) << setup.json;
  EXPECT_EQ(setup.value()["message"], "未检测到 claude CLI，可手动复制命令配置");
  EXPECT_TRUE(setup.value()["command"].get<std::string>().starts_with("claude mcp add -s user pelzan -- "));
  EXPECT_EQ(invoke("pelzan_agent_mcp_setup", {{"req", Json::object()}}).error(),
            "invalid args `req` for command `pelzan_agent_mcp_setup`: missing field `enable`");
}

}  // namespace
}  // namespace pelzan::dispatch::testing
