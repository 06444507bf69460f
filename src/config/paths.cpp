#include "config/paths.hpp"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/store_file.hpp"

namespace pelzan::config {

namespace {

constexpr std::string_view kNoLocalDir = "无法获取 Local 数据目录";

std::optional<Path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  Path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<Path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  // No usable HOME: ask the password database.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  if (out->pw_dir == nullptr || *out->pw_dir != '/') return std::nullopt;
  return Path(out->pw_dir);
}

bool exists_any(const Path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

}  // namespace

std::expected<void, std::string> keep_data_folder(const Path& dir) {
  return keep_data_folder(dir, core::KeptFolderRole::Inner);
}

std::expected<void, std::string> keep_data_folder(const Path& dir, core::KeptFolderRole role) {
  auto kept = core::keep_private_folder(dir, role);
  if (kept) return {};
  // A folder whose making the file system refuses (read-only, no permission, full) is still
  // determined: what would be written in it answers that error itself. What stands there in its
  // place and cannot be moved aside is never used.
  if (!kept.error().left_there && core::refused_by_file_system(kept.error().error)) return {};
  return std::unexpected(kept.error().left_there ? kept.error().text()
                                                 : "创建目录失败: " + std::generic_category().message(kept.error().error));
}

namespace {

std::expected<Path, std::string> user_sub_dir(const char* name) {
  auto base = user_data_dir();
  if (!base) return base;
  Path dir = *base / name;
  if (auto kept = keep_data_folder(dir); !kept) return std::unexpected(kept.error());
  return dir;
}

// Process-wide cells of the application data directory.
struct AppDataCells {
  std::mutex mutex;
  AppDataResolver resolver;  // the "application handle" cell
  std::optional<Path> dir;   // the cached directory cell
};

AppDataCells& cells() {
  static AppDataCells c;
  return c;
}

}  // namespace

std::expected<Path, std::string> system_local_data_folder() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::unexpected(std::string(kNoLocalDir));
}

std::expected<Path, std::string> local_data_dir() {
  auto base = system_local_data_folder();
  if (!base) return base;
  return *base / "pelzan";
}

std::expected<void, std::string> ensure_dir(const Path& dir) {
  if (exists_any(dir)) return {};
  const int err = core::make_private_folders(dir);
  if (err != 0 && !exists_any(dir)) return std::unexpected("创建目录失败: " + std::generic_category().message(err));
  return {};
}

std::expected<Path, std::string> user_data_dir() {
  auto local = local_data_dir();
  if (!local) return local;
  // Every store lies below these two: each is kept like the folders inside it, so that nothing is
  // ever made or read through what another account left at either (its link, its folder) and a
  // file there gives way to a new folder; the user's own link to nowhere is left for the user.
  if (auto kept = keep_data_folder(*local, core::KeptFolderRole::DataFolder); !kept)
    return std::unexpected(kept.error());
  Path dir = *local / "User Data";
  if (auto kept = keep_data_folder(dir, core::KeptFolderRole::DataFolder); !kept) return std::unexpected(kept.error());
  return dir;
}

std::expected<Path, std::string> models_dir() { return user_sub_dir("models"); }
std::expected<Path, std::string> tmp_dir() { return user_sub_dir("tmp"); }
std::expected<Path, std::string> logs_dir() { return user_sub_dir("logs"); }
std::expected<Path, std::string> crash_reports_dir() { return user_sub_dir("crash_reports"); }

std::expected<Path, std::string> user_data_subpath(std::string_view relative) {
  auto base = user_data_dir();
  if (!base) return base;
  if (!relative.empty() && (relative[0] == '\\' || relative[0] == '/')) {
    return std::unexpected(std::string("不允许使用绝对路径"));
  }
  if (relative.size() >= 2 && relative[1] == ':') return std::unexpected(std::string("不允许使用绝对路径"));
  if (relative.find("..") != std::string_view::npos) {
    return std::unexpected(std::string("路径不允许包含父目录引用"));
  }
  return *base / Path(relative);
}

std::optional<Path> executable_dir() {
  std::error_code ec;
  Path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::vector<Path> resource_candidates(std::string_view relative) {
  const Path rel(relative);
  std::vector<Path> out{rel};
  if (auto local = local_data_dir()) out.push_back(*local / "Application" / rel);
  if (auto exe = executable_dir()) {
    out.push_back(*exe / rel);
    out.push_back(exe->parent_path() / "share" / "pelzan" / rel);
  }
  return out;
}

std::expected<Path, std::string> resolve_resource_path(std::string_view relative) {
  for (const auto& candidate : resource_candidates(relative))
    if (exists_any(candidate)) return candidate;
  if (auto local = local_data_dir()) return *local / "Application" / Path(relative);
  return std::unexpected("Resource not found: " + std::string(relative));
}

std::vector<Path> resource_models_dirs() {
  std::vector<Path> out;
  for (const auto& candidate : resource_candidates("resources/models")) {
    std::error_code ec;
    if (!std::filesystem::is_directory(candidate, ec)) continue;
    bool seen = false;
    for (const auto& earlier : out) {
      std::error_code eq;
      if (std::filesystem::equivalent(earlier, candidate, eq)) seen = true;
    }
    if (!seen) out.push_back(candidate);
  }
  return out;
}

std::optional<Path> find_resource_model(std::string_view file_name) {
  for (const auto& dir : resource_models_dirs()) {
    Path file = dir / Path(file_name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::expected<Path, std::string> default_app_data_location() {
  auto base = system_local_data_folder();
  if (!base) return base;
  return *base / std::string(kAppIdentifier);
}

bool install_app_data_resolver(AppDataResolver resolver) {
  auto& c = cells();
  std::lock_guard g(c.mutex);
  if (c.resolver || !resolver) return false;
  c.resolver = std::move(resolver);
  return true;
}

std::expected<Path, std::string> init_app_data_dir() {
  auto& c = cells();
  std::lock_guard g(c.mutex);
  if (c.dir) return *c.dir;
  if (!c.resolver) c.resolver = default_app_data_location;
  auto dir = c.resolver();
  if (!dir) return dir;
  // Kept like the folders of the data: what another account left there goes aside, and nothing is
  // made through a link of theirs further up.
  if (auto kept = core::keep_private_folder(*dir, core::KeptFolderRole::DataFolder); !kept)
    return std::unexpected(kept.error().left_there
                               ? kept.error().text()
                               : "创建目录失败: " + std::generic_category().message(kept.error().error));
  c.dir = *dir;
  return *dir;
}

std::expected<Path, std::string> app_data_dir() {
  AppDataResolver resolver;
  {
    auto& c = cells();
    std::lock_guard g(c.mutex);
    if (c.dir) return *c.dir;
    if (!c.resolver) return std::unexpected(std::string("app data dir not initialised"));
    resolver = c.resolver;
  }
  return resolver();
}

std::string new_uuid() {
  static const int sodium_ready = sodium_init();  // 0 or 1 both mean usable
  (void)sodium_ready;
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

void reset_app_data_dir_for_tests() {
  auto& c = cells();
  std::lock_guard g(c.mutex);
  c.resolver = nullptr;
  c.dir.reset();
}

}  // namespace pelzan::config
