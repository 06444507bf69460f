#include "framework/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace pelzan::framework {

namespace {

std::expected<std::filesystem::path, std::string> base_dir(const char* variable, const char* fallback_below_home) {
  if (const char* v = std::getenv(variable); v && *v && std::filesystem::path(v).is_absolute())
    return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("unknown path: neither ") + variable + " nor HOME is set");
  return std::filesystem::path(home) / fallback_below_home;
}

}  // namespace

std::expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::app_local_data_dir() const { return app_data_dir(); }

std::expected<std::filesystem::path, std::string> PathResolver::app_config_dir() const {
  auto base = base_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::app_cache_dir() const {
  auto base = base_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / identifier_;
}

std::expected<std::filesystem::path, std::string> PathResolver::app_log_dir() const {
  auto d = app_data_dir();
  if (!d) return d;
  return *d / "logs";
}

std::expected<std::filesystem::path, std::string> PathResolver::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("unknown path: the executable's path cannot be read: " + ec.message());
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::string> PathResolver::temp_dir() const {
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("unknown path: " + ec.message());
  return t;
}

}  // namespace pelzan::framework
