// The search path, the timed probes and the host list, with fake tools in a private HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent/hosts.hpp"
#include "fake_tools.hpp"

namespace pelzan::agent {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kFixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

TEST(ExtendedSearchPath, HomeFoldersFixedFoldersThenNewAbsolutePathPieces) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> path;
    std::string expected;
  };
  const std::string h = "/h/.local/bin:/h/.cargo/bin:/h/.bun/bin:/h/.npm-global/bin:";
  const std::vector<Case> cases = {
      {"/h", "/usr/bin::/opt/x", h + kFixed + ":/opt/x"},
      {"/h", "/opt/x:/opt/y:/opt/x:/bin", h + kFixed + ":/opt/x:/opt/y"},
      {"/h", ".:bin:/opt/x", h + kFixed + ":/opt/x"},  // relative pieces never searched
      {"/h", std::string("/opt/\xff"), h + kFixed},    // not valid UTF-8: ignored whole
      {"/h", std::nullopt, h + kFixed},
      {"", "/opt/x", kFixed + ":/opt/x"},  // an empty HOME stays (no other home), gives nothing relative
  };
  for (const auto& c : cases) {
    EnvVar home("HOME", c.home);
    EnvVar path("PATH", c.path);
    EXPECT_EQ(extended_search_path(), c.expected) << c.home.value_or("-") << " " << c.path.value_or("-");
  }
}

TEST(ExtendedSearchPath, WithoutHomeTheUsersFolderFromThePasswordDatabase) {
  EnvVar home("HOME", std::nullopt);
  EnvVar path("PATH", std::nullopt);
  auto dir = home_dir();
  ASSERT_TRUE(dir);  // this machine's user has a home folder
  EXPECT_EQ(extended_search_path(), *dir + "/.local/bin:" + *dir + "/.cargo/bin:" + *dir + "/.bun/bin:" + *dir +
                                        "/.npm-global/bin:" + kFixed);
}

class HostsTest : public FakeToolsTest {
 protected:
  void SetUp() override { reset_agent_host_cache_for_tests(); }
  void TearDown() override {
    reset_agent_host_cache_for_tests();
    FakeToolsTest::TearDown();
  }
  std::optional<AgentHost> host(const std::vector<AgentHost>& hosts, const std::string& id) {
    for (const auto& h : hosts)
      if (h.id == id) return h;
    return std::nullopt;
  }
};

TEST_F(HostsTest, FindsOnlyRegularFilesOfExactlyTheName) {
  fs::create_directories(bin() / "codex");  // a directory first on the path
  EnvVar path("PATH", (root_ / "later").string());
  const auto later = tool("codex", "exit 0", root_ / "later");
  EXPECT_EQ(find_host_program("codex"), later);
  tool("claude.exe", "exit 0");
  EXPECT_FALSE(find_host_program("claude"));
  fs::create_symlink(later, bin() / "agy");
  EXPECT_EQ(find_host_program("agy"), bin() / "agy");
}

TEST_F(HostsTest, VersionProbesAndTheirFailures) {
  if (real_tool_present("hc") || real_tool_present("agy")) GTEST_SKIP() << "a real tool is installed";
  struct Case {
    std::string script;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"printf '  1.2.3 \\r\\nmore\\n'", "1.2.3"},
      {"echo 2.0; exit 1", std::nullopt},
      {"printf 'v\\377\\n'", std::nullopt},
      {"head -c 102400 /dev/zero | tr '\\0' 'a'; echo", std::string(102400, 'a')},
      {"echo 'tool sk-abcdefghijklmnop (build)'", "tool [REDACTED] (build)"},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    reset_agent_host_cache_for_tests();
    tool("claude", c.script);
    auto hosts = list_agent_hosts();
    ASSERT_EQ(hosts.size(), 4u);
    EXPECT_EQ(hosts[0].id, "claude");
    EXPECT_EQ(hosts[0].name, "Claude Code");
    EXPECT_TRUE(hosts[0].installed) << c.script;
    EXPECT_EQ(hosts[0].path, (bin() / "claude").string());
    EXPECT_EQ(hosts[0].version, c.version) << c.script;
    EXPECT_EQ(json::to_text(hosts[1]), R"({"id":"hc","name":"Herdr","installed":false})");
  }
}

TEST_F(HostsTest, AProbePastItsLimitIsKilledAndReaped) {
  const fs::path pid_file = root_ / "pid";
  tool("codex", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  core::FakeClock clock;
  auto [hosts, passed] = drive_virtual_time(clock, [&] { return list_agent_hosts(clock); },
                                           [&] { return !read_file(pid_file).empty(); });
  EXPECT_GE(passed, 900ms);
  EXPECT_LT(passed, 1000ms);
  ASSERT_TRUE(host(hosts, "codex"));
  EXPECT_TRUE(host(hosts, "codex")->installed);
  EXPECT_FALSE(host(hosts, "codex")->version);
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the killed probe is still there (a zombie?)";
}

TEST_F(HostsTest, TheListIsReusedForTwentySeconds) {
  const fs::path count = root_ / "count";
  tool("agy", "echo x >> '" + count.string() + "'\necho 0.1");
  core::FakeClock clock;
  auto runs = [&] { return read_file(count).size() / 2; };
  auto first = drive_virtual_time(clock, [&] { return list_agent_hosts(clock); }, [&] { return runs() == 1; }).first;
  EXPECT_EQ(runs(), 1u);
  clock.advance(19'999ms);
  EXPECT_EQ(list_agent_hosts(clock), first);
  EXPECT_EQ(runs(), 1u);
  clock.advance(1ms);
  drive_virtual_time(clock, [&] { return list_agent_hosts(clock); }, [&] { return runs() == 2; });
  EXPECT_EQ(runs(), 2u);
}

TEST_F(HostsTest, TimedRunsReadLongOutputAndSeeTheExtendedPath) {
  tool("talker", "head -c 200000 /dev/zero | tr '\\0' 'b'");
  auto out = run_with_timeout((bin() / "talker").string(), {}, 2200ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 200000u);

  tool("env-probe", "printf '%s|' \"$PATH\"; ls /proc/self/fd | tr '\\n' ' '; if read x; then echo got; fi");
  auto env = run_with_timeout((bin() / "env-probe").string(), {}, 2200ms);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->starts_with(extended_search_path() + "|")) << *env;
  // ls itself opens one descriptor for the folder; nothing else but 0, 1, 2 is inherited.
  EXPECT_EQ(env->substr(env->find('|') + 1), "0 1 2 3 ") << *env;

  EXPECT_FALSE(run_with_timeout((root_ / "missing").string(), {}, 900ms));
}

}  // namespace
}  // namespace pelzan::agent
