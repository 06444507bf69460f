// The run history file and the registration of the local tool server with the claude tool.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "agent/hosts.hpp"
#include "agent/registration.hpp"
#include "agent/runs.hpp"
#include "core/store_file.hpp"
#include "fake_tools.hpp"
#include "support/faults.hpp"
#include "support/log_capture.hpp"

namespace pelzan::agent {
namespace {

using namespace testing;

AgentRunRecord run(int n, std::optional<std::uint32_t> pid = 7) {
  return AgentRunRecord{"id-" + std::to_string(n), "claude", "dispatch_task", "plan", "/w/a", "a", "s", "claude --bg x",
                        pid, static_cast<std::uint64_t>(1000 + n)};
}

const char* kOne =
    R"([{"id":"a","host":"claude","action":"x","mode":"m","cwd":"/w","repoName":"w","summary":"s","commandPreview":"p",%s"dispatchedAt":%s}])";

std::string one(const std::string& extra, const std::string& at = "5") {
  char buf[512];
  std::snprintf(buf, sizeof buf, kOne, extra.c_str(), at.c_str());
  return buf;
}

class RunsTest : public FakeToolsTest {
 protected:
  fs::path file_ = root_ / "pelzan-agent-runs.json";
};

TEST_F(RunsTest, KeepsTheNewestTwentyInThePrettyForm) {
  EXPECT_TRUE(load_agent_runs(file_).empty());
  record_agent_run(run(1), file_);
  EXPECT_EQ(load_agent_runs(file_), std::vector<AgentRunRecord>{run(1)});
  const std::string text = read_file(file_);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"id-1\",\n    \"host\": \"claude\",")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  for (int i = 2; i <= 19; ++i) record_agent_run(run(i), file_);
  EXPECT_EQ(load_agent_runs(file_).size(), 19u);
  record_agent_run(run(20), file_);
  EXPECT_EQ(load_agent_runs(file_).size(), 20u);
  record_agent_run(run(21), file_);
  auto runs = load_agent_runs(file_);
  ASSERT_EQ(runs.size(), 20u);
  EXPECT_EQ(runs.front().id, "id-21");
  EXPECT_EQ(runs.back().id, "id-2");
}

TEST_F(RunsTest, TheReadingRules) {
  struct Case {
    std::string text;
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {one(""), 1},
      {one("\"pid\":null,"), 1},
      {one("\"pid\":4294967295,"), 1},
      {one("\"pid\":-1,"), 0},
      {one("\"pid\":4294967296,"), 0},
      {one("", "1.5"), 0},
      {one("", "-3"), 0},
      {one("\"extra\":[1],"), 1},
      {one("\"id\":\"again\","), 0},
      {one("") + "\n \t\r\n", 1},
      {one("") + "x", 0},
      {R"([{"id":"a","host":"claude","action":"x","mode":"m","cwd":"/w","repoName":"w","commandPreview":"p","dispatchedAt":1}])", 0},
      {"{}", 0},
  };
  for (const auto& c : cases) {
    auto runs = parse_agent_runs(c.text);
    EXPECT_EQ(runs ? runs->size() : 0u, c.records) << c.text;
  }
  // A record without pid and an unknown key: both gone from the rewritten file.
  write_file(file_, one("\"extra\":1,"));
  record_agent_run(run(2, std::nullopt), file_);
  const std::string text = read_file(file_);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("pid"), std::string::npos);
  EXPECT_EQ(load_agent_runs(file_).size(), 2u);
}

TEST_F(RunsTest, ABrokenHistoryIsSetAsideUnderItsDamagedName) {
  reset_agent_runs_store_for_tests();
  testsupport::LogCapture log("pelzan::commands::pelzan_agent");
  write_file(file_, one("\"pid\":-1,"));
  record_agent_run(run(1), file_);
  EXPECT_EQ(load_agent_runs(file_), std::vector<AgentRunRecord>{run(1)});
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().starts_with("pelzan-agent-runs.json.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), one("\"pid\":-1,"));
  EXPECT_TRUE(log.contains("[pelzan-agent] " + file_.string() + " is damaged ("));
}

// The damaged names of the history beside `file`.
std::vector<fs::path> set_aside(const fs::path& file) {
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-")) kept.push_back(e.path());
  return kept;
}

// A history that cannot be read is moved aside as it is, with one warning, and the run is
// recorded in a new history.
TEST_F(RunsTest, AHistoryThatCannotBeReadIsSetAsideAndANewOneBegun) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a file past the bound",
       [](const fs::path& p) {
         write_file(p, "[]");
         fs::resize_file(p, core::kStoreFileLimit + 1024 * 1024);  // sparse
       },
       "larger than 67108864 bytes"},
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_file(p / "inside", "kept");
       },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_agent_runs_store_for_tests();
    for (const auto& kept : set_aside(file_)) fs::remove_all(kept);
    fs::remove_all(file_);
    c.make(file_);
    const auto type = fs::symlink_status(file_).type();
    const auto size = type == fs::file_type::regular ? fs::file_size(file_) : 0;
    testsupport::LogCapture log("pelzan::commands::pelzan_agent");
    EXPECT_TRUE(record_agent_run(run(1), file_));
    EXPECT_TRUE(record_agent_run(run(2), file_));
    EXPECT_EQ(load_agent_runs(file_), (std::vector<AgentRunRecord>{run(2), run(1)}));
    const auto kept = set_aside(file_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), type) << "moved aside as it was";
    if (type == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(kept[0]), size);
    }
    if (type == fs::file_type::directory) {
      EXPECT_EQ(read_file(kept[0] / "inside"), "kept");
    }
    EXPECT_EQ(log.count("[pelzan-agent] " + file_.string() + " could not be read (" + c.error + "); kept it as " +
                        kept[0].string() + " and went on with the defaults"),
              1u)
        << "logged once";
  }
}

// One that cannot be moved either (a read-only folder, in a mount namespace of the test's own) is
// left as it is: the run is not recorded, and the answer and the log say so.
TEST_F(RunsTest, AHistoryThatCanNeitherBeReadNorMovedIsToldAndLeftAsItIs) {
  const fs::path folder = root_ / "read-only";
  const auto result = testsupport::run_on_private_tmpfs(folder, "256k", [&](const auto& say) {
    const fs::path file = folder / "pelzan-agent-runs.json";
    std::error_code ec;
    fs::create_directory(file, ec);
    if (ec || ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 3;
    reset_agent_runs_store_for_tests();
    testsupport::LogCapture log("pelzan::commands::pelzan_agent");
    std::string said;
    for (int i = 1; i <= 2; ++i) {
      auto recorded = record_agent_run(run(i), file);
      said += (recorded ? std::string("recorded") : recorded.error()) + "\n";
    }
    said += std::to_string(log.messages(spdlog::level::err).size()) + " errors, " +
            (log.contains("[pelzan-agent] run id-2: " + std::string(kRunNotRecorded)) ? "told, " : "untold, ") +
            (fs::is_directory(file) ? "kept" : "gone");
    say(said);
    return 0;
  });
  if (!result.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
  const std::string told = std::string(kRunNotRecorded) + " " + (folder / "pelzan-agent-runs.json").string() +
                           " could not be read (Is a directory (os error 21), and could not be moved aside: Read-only "
                           "file system (os error 30)) and is left as it is until the program starts again\n";
  EXPECT_EQ(result.said, told + told + "1 errors, told, kept");
}

TEST_F(RunsTest, AHistoryWithoutReadPermissionIsSetAsideAsItIs) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  reset_agent_runs_store_for_tests();
  write_file(file_, one(""));
  fs::permissions(file_, fs::perms::none);
  EXPECT_TRUE(record_agent_run(run(1), file_));
  EXPECT_EQ(load_agent_runs(file_), std::vector<AgentRunRecord>{run(1)});
  const auto kept = set_aside(file_);
  ASSERT_EQ(kept.size(), 1u);
  fs::permissions(kept[0], fs::perms(0600));
  EXPECT_EQ(read_file(kept[0]), one(""));
}

class RegistrationTest : public FakeToolsTest {
 protected:
  ServerLaunch launch_{"/opt/pelzan/bin/pelzan", {"mcp"}};
  std::string line_ = mcp_setup_command_line(launch_);
  // A claude that logs every call and answers with the exit code of its first word.
  void claude(const std::string& add_exit, const std::string& remove_exit, const std::string& remove_extra = "") {
    recording_tool("claude",
                   "printf '%s\\n' \"$*\" >> '" + (root_ / "calls").string() + "'\n"
                   "case \"$2\" in add) exit " + add_exit + ";; remove) " + remove_extra + " exit " + remove_exit + ";; esac");
  }
  std::string calls() { return read_file(root_ / "calls"); }
};

TEST_F(RegistrationTest, TheCommandLine) {
  EXPECT_EQ(line_, "claude mcp add -s user pelzan -- /opt/pelzan/bin/pelzan mcp");
  EXPECT_EQ(mcp_setup_command_line({"/opt/my apps/pelzan", {"mcp"}}), "claude mcp add -s user pelzan -- '/opt/my apps/pelzan' mcp");
  EXPECT_EQ(mcp_setup_command_line({"/opt/it's/pelzan", {"mcp"}}), "claude mcp add -s user pelzan -- '/opt/it'\\''s/pelzan' mcp");
  auto self = server_launch_command();
  EXPECT_EQ(self.program, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self.args, std::vector<std::string>{"mcp"});
}

TEST_F(RegistrationTest, Outcomes) {
  if (real_tool_present("claude")) GTEST_SKIP() << "a real claude is installed";
  EXPECT_EQ(register_mcp_in_claude(line_, true, launch_),
            (McpSetupResult{false, false, line_, "未检测到 claude CLI，可手动复制命令配置"}));

  // Added: no .claude.json is read (it would say otherwise).
  write_file(home_ / ".claude.json", R"({"mcpServers":{}})");
  claude("0", "1");
  EXPECT_EQ(register_mcp_in_claude(line_, true, launch_),
            (McpSetupResult{true, true, line_, "已将 Pelzan MCP 接入 Claude Code"}));
  EXPECT_EQ(calls(), "mcp remove -s user pelzan\nmcp add -s user pelzan -- /opt/pelzan/bin/pelzan mcp\n");

  testsupport::LogCapture log("pelzan::commands::pelzan_agent");
  claude("1", "0");
  EXPECT_EQ(register_mcp_in_claude(line_, true, launch_),
            (McpSetupResult{false, false, line_, "自动注册未完成，可复制命令在终端执行"}));
  write_file(home_ / ".claude.json", R"({"mcpServers":{"pelzan":{}}})");
  EXPECT_EQ(register_mcp_in_claude(line_, true, launch_).mcp_installed, true);
  EXPECT_EQ(log.count("[pelzan-agent] claude mcp add returned non-zero"), 2u);

  claude("0", "0");
  EXPECT_EQ(register_mcp_in_claude(line_, false, launch_),
            (McpSetupResult{true, true, line_, "已从 Claude Code 移除 Pelzan MCP"}));
  fs::remove(home_ / ".claude.json");
  claude("0", "1");
  EXPECT_EQ(register_mcp_in_claude(line_, false, launch_), (McpSetupResult{false, false, line_, "移除未成功"}));
}

TEST_F(RegistrationTest, APathWithASpaceIsOneArgumentAndAHangingRemovalIsKilledAtFourSeconds) {
  const fs::path started = root_ / "remove-started";
  claude("0", "0", "touch '" + started.string() + "'; exec sleep 30;");
  ServerLaunch spaced{"/opt/my apps/pel'zan", {"mcp"}};
  core::FakeClock clock;
  auto [result, passed] = drive_virtual_time(
      clock, [&] { return register_mcp_in_claude("line", true, spaced, clock); }, [&] { return fs::exists(started); });
  EXPECT_TRUE(result.ok);
  EXPECT_GE(passed, std::chrono::milliseconds(4000));
  EXPECT_LT(passed, std::chrono::milliseconds(4100));
  EXPECT_EQ(read_file(root_ / "claude.argv"), "mcp\nadd\n-s\nuser\npelzan\n--\n/opt/my apps/pel'zan\nmcp\n");
  EXPECT_EQ(read_file(root_ / "claude.path"), extended_search_path());
}

}  // namespace
}  // namespace pelzan::agent
