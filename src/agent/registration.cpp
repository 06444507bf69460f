#include "agent/registration.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/command.hpp"
#include "agent/hosts.hpp"
#include "agent/sessions.hpp"
#include "config/log_settings.hpp"
#include "platform/process.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {

// Runs the program to its end with PATH extended and the standard streams on the null device.
bool run_to_end(const std::string& program, std::vector<std::string> args) {
  auto child = platform::ChildProcess::spawn({
      .program = program,
      .args = std::move(args),
      .env = {{"PATH", extended_search_path()}},
  });
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

ServerLaunch server_launch_command() {
  ServerLaunch out{"pelzan", {"mcp"}};
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<std::size_t>(n));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.program = text::is_valid_utf8(path) ? path : text::from_u32(text::to_u32(path));
  }
  return out;
}

std::string mcp_setup_command_line(const ServerLaunch& launch) {
  std::string line = "claude mcp add -s user pelzan -- " + shell_quote(launch.program);
  for (const auto& a : launch.args) line += " " + shell_quote(a);
  return line;
}

std::string mcp_setup_command_line() { return mcp_setup_command_line(server_launch_command()); }

McpSetupResult register_mcp_in_claude(const std::string& command, bool enable, const ServerLaunch& launch,
                                      const core::Clock& clock) {
  auto claude = find_host_program("claude");
  if (!claude) return {false, false, command, "未检测到 claude CLI，可手动复制命令配置"};
  const std::string program = claude->string();
  if (enable) {
    (void)run_with_timeout(program, {"mcp", "remove", "-s", "user", "pelzan"}, kMcpRemoveLimit, clock);
    std::vector<std::string> add = {"mcp", "add", "-s", "user", "pelzan", "--", launch.program};
    add.insert(add.end(), launch.args.begin(), launch.args.end());
    if (run_to_end(program, std::move(add))) return {true, true, command, "已将 Pelzan MCP 接入 Claude Code"};
    config::log_target("pelzan::commands::pelzan_agent")->warn("[pelzan-agent] claude mcp add returned non-zero");
    return {false, read_claude_config().mcp_installed, command, "自动注册未完成，可复制命令在终端执行"};
  }
  const bool ok = run_to_end(program, {"mcp", "remove", "-s", "user", "pelzan"});
  return {ok, read_claude_config().mcp_installed, command, ok ? "已从 Claude Code 移除 Pelzan MCP" : "移除未成功"};
}

}  // namespace pelzan::agent
