#include "agent/hosts.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/command.hpp"
#include "core/lock.hpp"
#include "platform/process.hpp"
#include "text/lossy.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {

std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(':', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct HostCache {
  std::optional<std::vector<AgentHost>> hosts;
  core::SteadyTime stored{};
};
core::Poisonable<HostCache>& host_cache() {
  static core::Poisonable<HostCache> cache;
  return cache;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (const char* h = ::getenv("HOME")) return std::string(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string extended_search_path() {
  std::vector<std::string> entries;
  if (auto home = home_dir(); home && home->starts_with('/')) {
    const std::filesystem::path h(*home);
    for (const char* sub : {".local/bin", ".cargo/bin", ".bun/bin", ".npm-global/bin"})
      entries.push_back(text::lossy_utf8((h / sub).string()));
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    entries.emplace_back(fixed);
  if (const char* path = ::getenv("PATH"); path && text::is_valid_utf8(path)) {
    for (auto piece : split_colon(path)) {
      if (!piece.starts_with('/')) continue;  // never the current folder or one below it
      bool listed = false;
      for (const auto& e : entries) listed = listed || e == piece;
      if (!listed) entries.emplace_back(piece);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ':';
    out += entries[i];
  }
  return out;
}

std::optional<std::filesystem::path> find_host_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string search = extended_search_path();
  for (auto dir : split_colon(search)) {
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit, const core::Clock& clock) {
  auto child = platform::ChildProcess::spawn({
      .program = program,
      .args = args,
      .search_path = program.find('/') == std::string::npos,
      .env = {{"PATH", extended_search_path()}},
      .in = platform::Stdio::Null,
      .out = platform::Stdio::Pipe,
      .err = platform::Stdio::Null,
  });
  if (!child) return std::nullopt;
  const auto start = clock.now();
  std::string output;
  for (;;) {
    // Draining the pipe while the child runs keeps a long answer from blocking it.
    child->read_output(output);
    auto status = child->try_wait();
    if (!status) {
      child->kill();
      return std::nullopt;
    }
    if (*status) {
      child->read_output(output);
      if (!(*status)->success() || !text::is_valid_utf8(output)) return std::nullopt;
      return output;
    }
    if (clock.now() - start >= limit) {
      child->kill();
      return std::nullopt;
    }
    clock.sleep_for(std::chrono::milliseconds(25));
  }
}

std::vector<AgentHost> list_agent_hosts(const core::Clock& clock) {
  if (auto guard = host_cache().lock(); guard) {
    auto& cache = **guard;
    if (cache.hosts &&
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - cache.stored).count() <= 19)
      return *cache.hosts;
  }
  std::vector<AgentHost> hosts;
  for (const auto& info : AGENT_HOSTS) {
    AgentHost host{std::string(info.id), std::string(info.name), false, std::nullopt, std::nullopt};
    if (auto path = find_host_program(info.id)) {
      host.installed = true;
      host.path = text::lossy_utf8(path->string());
      if (auto out = run_with_timeout(path->string(), {"--version"}, kVersionProbeLimit, clock); out && !out->empty()) {
        std::string_view line(*out);
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        host.version = redact_secrets(text::trim(line));
      }
    }
    hosts.push_back(std::move(host));
  }
  if (auto guard = host_cache().lock(); guard) {
    (*guard)->hosts = hosts;
    (*guard)->stored = clock.now();
  }
  return hosts;
}

void reset_agent_host_cache_for_tests() {
  auto guard = host_cache().lock_ignoring_poison();
  guard->hosts.reset();
}

}  // namespace pelzan::agent
