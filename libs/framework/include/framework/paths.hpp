// The application's directories, resolved from the XDG base directories and the
// application identifier at every call (tests point XDG_DATA_HOME and HOME at a temporary
// folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelzan::framework {

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  // $XDG_DATA_HOME (or ~/.local/share) / identifier.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // The same folder on this platform.
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  // $XDG_CONFIG_HOME (or ~/.config) / identifier.
  std::expected<std::filesystem::path, std::string> app_config_dir() const;
  // $XDG_CACHE_HOME (or ~/.cache) / identifier.
  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  // app_data_dir() / "logs".
  std::expected<std::filesystem::path, std::string> app_log_dir() const;
  // The folder of the running executable.
  std::expected<std::filesystem::path, std::string> resource_dir() const;
  std::expected<std::filesystem::path, std::string> temp_dir() const;

  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

}  // namespace pelzan::framework
