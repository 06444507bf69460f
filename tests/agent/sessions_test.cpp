// The session lists of the tools, the claude configuration and the repository candidates.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/hosts.hpp"
#include "agent/sessions.hpp"
#include "fake_tools.hpp"
#include "support/wait.hpp"

namespace pelzan::agent {
namespace {

using namespace testing;

struct Expect {
  std::string session_id;
  std::string name;
  std::string state;
};

void expect_sessions(const std::vector<AgentSession>& got, const std::vector<Expect>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].session_id, want[i].session_id) << what;
    EXPECT_EQ(got[i].name, want[i].name) << what;
    EXPECT_EQ(got[i].state, want[i].state) << what;
  }
}

TEST(ClaudeSessions, ShapesKeysAndStates) {
  struct Case {
    std::string output;
    std::vector<Expect> sessions;
  };
  const std::vector<Case> cases = {
      {R"([{"sessionId":" s1 ","name":" one "}])", {{"s1", "one", "idle"}}},
      {R"({"agents":[{"id":"s2","cwd":"/w/app"}]})", {{"s2", "app", "idle"}}},
      {R"({"sessions":[{"id":"abcdefghijk"}]})", {{"abcdefghijk", "abcdefgh", "idle"}}},
      {R"({"items":[{"id":"s3"}]})", {}},
      {R"([{"sessionId":null,"id":"s4"},{"sessionId":"  "},{"id":5},"x"])", {}},
      {R"([{"id":"a","state":"WAITING"},{"id":"b","status":"RUNNING"},{"id":"c","state":"busy"},)"
       R"({"id":"d","status":"Blocked"},{"id":"e","state":"running"}])",
       {{"a", "a", "blocked"}, {"b", "b", "busy"}, {"c", "c", "idle"}, {"d", "d", "blocked"}, {"e", "e", "busy"}}},
      {R"([{"id":"t","name":"  ","title":"T"}])", {{"t", "t", "idle"}}},  // "name" present wins
      {R"([{"id":"t","title":"sk-abcdefghijklmn"}])", {{"t", "[REDACTED]", "idle"}}},
      {"not json", {}},
  };
  for (const auto& c : cases) expect_sessions(parse_claude_sessions(c.output), c.sessions, c.output);

  auto s = parse_claude_sessions(R"([{"sessionId":"s","id":"","kind":"","startedAt":"2024","cwd":"/w/x/"}])");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].id, "");
  EXPECT_EQ(s[0].kind, "");
  EXPECT_EQ(s[0].started_at, "2024");
  EXPECT_EQ(s[0].repo_name, "x");
  EXPECT_EQ(s[0].host, "claude");
  EXPECT_EQ(json::to_text(parse_claude_sessions(R"([{"id":"q"}])").at(0)),
            R"({"id":"q","sessionId":"q","host":"claude","name":"q","cwd":"","repoName":"","kind":"background",)"
            R"("state":"idle"})");
}

TEST(HcSessions, KeysAndStates) {
  struct Case {
    std::string output;
    std::vector<Expect> sessions;
  };
  const std::vector<Case> cases = {
      {R"([{"id":" h1 ","status":"awaiting"},{"name":"h2","status":"Wait"},{"id":"h3","state":"BUSY"}])",
       {{"h1", "h1", "blocked"}, {"h2", "h2", "idle"}, {"h3", "h3", "busy"}}},
      {R"({"sessions":[{"id":"h4","title":"","name":"n"},{"id":"h5","name":"n5"}]})",
       {{"h4", "", "idle"}, {"h5", "n5", "idle"}}},
      {R"([{"id":null,"name":"h6"},{"id":"h7","state":3,"status":"busy"}])", {{"h7", "h7", "idle"}}},
      {R"({"agents":[{"id":"h8"}]})", {}},
  };
  for (const auto& c : cases) expect_sessions(parse_hc_sessions(c.output), c.sessions, c.output);
  auto w = parse_hc_sessions(R"([{"id":"x","workdir":"/w/site"}])");
  EXPECT_EQ(w.at(0).cwd, "/w/site");
  EXPECT_EQ(w.at(0).kind, "background");
}

class ScanTest : public FakeToolsTest {};

TEST_F(ScanTest, ClaudeThenHcInTheSessionOrder) {
  tool("claude",
       "[ \"$1 $2\" = 'agents --json' ] || exit 3\n"
       "echo '[{\"id\":\"busy-late\",\"status\":\"busy\",\"startedAt\":\"2024-09\"},{\"id\":\"busy-none\",\"status\":"
       "\"busy\"},{\"id\":\"idle\"}]'");
  tool("hc", "[ \"$1 $2\" = 'ls --json' ] || exit 3\necho '[{\"id\":\"waiting\",\"status\":\"waiting\"}]'");
  auto sessions = scan_agent_sessions();
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"waiting", "busy-late", "busy-none", "idle"}));
}

// Whether `pid` names a process that has not ended.
bool process_running(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(ScanTest, AHangingToolDelaysByItsLimitOnly) {
  const fs::path started = root_ / "started";
  const fs::path answered = root_ / "answered";
  tool("claude", "echo $$ > '" + started.string() + "'\nexec sleep 30");
  tool("hc", "echo $$ > '" + answered.string() + "'\necho '[{\"id\":\"h\"}]'");
  const auto pid_in = [](const fs::path& file) {
    std::string pid;
    std::ifstream(file) >> pid;
    return pid;
  };
  // Virtual time moves in the scan's polling steps, or jumps by the whole limit at once (the
  // machine paused while the tool hung).
  const core::Millis step{25};
  for (const core::Millis advance : {step, core::Millis{kClaudeSessionsLimit}}) {
    SCOPED_TRACE(advance.count());
    fs::remove(started);
    fs::remove(answered);
    core::FakeClock clock;
    auto scan = std::async(std::launch::async, [&] { return scan_agent_sessions(clock); });
    // One advance for each step once the scan is in that step's wait, however late it gets
    // there. Only the time passed while the hanging tool still runs counts. The next tool's
    // steps wait for it to have answered and ended, so that it answers within its own limit
    // on any machine.
    std::chrono::milliseconds hanging{0};
    while (scan.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (!clock.await_wait_until(clock.now() + step, core::Millis{2}) || !fs::exists(started)) continue;
      const std::string pid = pid_in(started);
      const bool running = pid.empty() || process_running(pid);
      if (!running && !pelzan::testsupport::wait_until_true([&] {
            const std::string other = pid_in(answered);
            return !other.empty() && !process_running(other);
          })) {
        ADD_FAILURE() << "the next tool never ended";
      }
      clock.advance(running ? advance : step);
      if (running) hanging += advance;
    }
    auto sessions = scan.get();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].host, "hc");
    // Its limit, and no more than a step past it: the tool is killed (and reaped) at the first
    // step that finds its limit passed.
    EXPECT_GE(hanging, kClaudeSessionsLimit);
    EXPECT_LE(hanging, kClaudeSessionsLimit + std::chrono::milliseconds(100));
  }
}

TEST_F(ScanTest, ClaudeConfiguration) {
  EXPECT_TRUE(read_claude_config().project_paths.empty());
  write_file(home_ / ".claude.json", R"({"projects":{"/b":{},"/a":{}},"mcpServers":{"pelzan":{}}})");
  auto c = read_claude_config();
  EXPECT_EQ(c.project_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(c.mcp_installed);
  write_file(home_ / ".claude.json", R"({"projects":[],"mcpServers":{"Pelzan":{}},"p":{"mcpServers":{"pelzan":{}}}})");
  c = read_claude_config();
  EXPECT_TRUE(c.project_paths.empty());
  EXPECT_FALSE(c.mcp_installed);
  write_file(home_ / ".claude.json", "{");
  EXPECT_FALSE(read_claude_config().mcp_installed);
}

TEST_F(ScanTest, RepositoryCandidates) {
  OutsideTempDir repos;
  if (repos.path().empty()) GTEST_SKIP() << repos.why();
  const std::string web = repos.make("src/web").string();
  const std::string api = repos.make("api").string();
  const std::string caches = repos.make("Library/Caches/x").string();
  const std::string missing = (repos.path() / "gone").string();
  fs::create_directories(home_);

  auto session = [](std::string id, std::string cwd, std::string state) {
    AgentSession s;
    s.id = s.session_id = id;
    s.cwd = std::move(cwd);
    s.state = std::move(state);
    return s;
  };
  std::vector<AgentSession> sessions = {
      session("1", (root_ / "work").string(), "idle"),  // under /tmp/
      session("2", web, "blocked"),
      session("3", home_.string() + "/", "idle"),  // the home folder itself
  };
  fs::create_directories(root_ / "work");
  auto list = collect_agent_repos({api, caches, missing, web, "/TMP"}, sessions, true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (AgentRepo{web, "web", "src/web", true, true}));
  EXPECT_EQ(list[1], (AgentRepo{api, "api", repo_display_name(api), false, false}));

  EXPECT_TRUE(is_usable_repo_path(missing, false));
  EXPECT_FALSE(is_usable_repo_path(missing, true));
  EXPECT_FALSE(is_usable_repo_path(" /Tmp ", false));
  EXPECT_FALSE(is_usable_repo_path("/", false));
  EXPECT_FALSE(is_usable_repo_path("/home/u/.Trash/x", false));
  EXPECT_EQ(repo_display_name("/src/app"), "src/app");
  EXPECT_EQ(repo_display_name("/app"), "app");
  EXPECT_EQ(repo_display_name("/"), "/");

  write_file(home_ / ".claude.json", "{\"projects\":{\"" + api + "\":{}}}");
  tool("claude", "echo '[{\"id\":\"s\",\"cwd\":\"" + web + "\"}]'");
  auto ctx = gather_intent_context();
  ASSERT_EQ(ctx.repos.size(), 2u);
  EXPECT_EQ(ctx.repos[0].path, web);
  EXPECT_EQ(ctx.repos[1].path, api);
  EXPECT_FALSE(ctx.context_note);
}

}  // namespace
}  // namespace pelzan::agent
