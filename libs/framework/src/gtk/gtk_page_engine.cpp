// Where the page engine extension lies (see page_engine/page_engine.cpp), and whether this
// process may let WebKit load it: WebKit's web processes load every module of the folder, so
// the folder, what it holds and every folder above it must be the user's own or the system's,
// open to no one else (a folder above may be the system's sticky one, /tmp).
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "framework/gtk.hpp"
#include "framework/paths.hpp"

namespace pelzan::framework {

namespace {

namespace fs = std::filesystem;

// Root's or this user's, and writable by no one else. Links are not followed (a link's own
// owner and its target are both looked at, as the walk up reaches them). A folder above
// (`above`) may be root's sticky folder open to all (/tmp): no one else can move what is ours
// out of it.
std::expected<void, std::string> closed_to_others(const fs::path& path, bool above = false) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("{} cannot be read", path.string()));
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another account", path.string()));
  const bool sticky_root = above && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (!S_ISLNK(st.st_mode) && !sticky_root && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format("{} is open to other users (mode {:04o})", path.string(), st.st_mode & 07777));
  return {};
}

std::expected<void, std::string> fit_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("{} cannot be read: {}", folder.string(), ec.message()));
  // The folder as given (its links included) and the one it leads to, with every folder above them.
  for (const fs::path& start : {fs::absolute(folder, ec), real})
    for (fs::path p = start; !p.empty(); p = p.parent_path()) {
      if (auto closed = closed_to_others(p, p != start); !closed) return closed;
      if (p == p.root_path()) break;
    }
  bool module = false;
  for (const auto& entry : fs::directory_iterator(real, ec)) {
    if (auto closed = closed_to_others(entry.path()); !closed) return closed;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
      return std::unexpected(fmt::format("{} is no plain file", entry.path().string()));
    module = module || entry.path().filename() == kPageEngineModule;
  }
  if (ec) return std::unexpected(fmt::format("{} cannot be listed: {}", real.string(), ec.message()));
  if (!module) return std::unexpected(fmt::format("{} holds no {}", real.string(), kPageEngineModule));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, PageEngineRefusal> check_page_engine_folder(const std::filesystem::path& configured) {
  std::vector<fs::path> candidates;
  if (!configured.empty()) {
    candidates.push_back(configured);
  } else if (auto beside = PathResolver("").resource_dir()) {
    candidates.push_back(*beside / "web-extensions");
    candidates.push_back(beside->parent_path() / "lib" / "pelzan" / "web-extensions");
  } else {
    return std::unexpected(PageEngineRefusal{{}, beside.error()});
  }
  std::string looked;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      looked += (looked.empty() ? "" : ", ") + candidate.string();
      continue;
    }
    if (auto fit = fit_folder(candidate); !fit) return std::unexpected(PageEngineRefusal{candidate, fit.error()});
    return fs::canonical(candidate, ec);
  }
  return std::unexpected(PageEngineRefusal{{}, fmt::format("no {} (looked in {})", kPageEngineModule, looked)});
}

std::expected<std::filesystem::path, std::string> page_engine_folder(const std::filesystem::path& configured) {
  auto folder = check_page_engine_folder(configured);
  if (!folder) return std::unexpected(std::move(folder.error().why));
  return *std::move(folder);
}

}  // namespace pelzan::framework
