#include "connectors/file_io.hpp"

#include <spdlog/spdlog.h>

#include <cstring>

#include "connectors/records.hpp"
#include "config/log_settings.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

namespace pelzan::connectors::detail {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<void, std::string> set_aside_if_damaged(const std::filesystem::path& path, bool damaged,
                                                      const std::string& error, const core::Clock& clock) {
  if (!damaged) return {};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  auto moved = core::set_aside_damaged_file(path, clock.wall_now());
  static auto log = config::log_target("pelzan::commands::pelzan_connectors");
  if (!moved) {
    log->warn("[Connectors] {} could not be read ({}) and not be moved aside ({}); it is not written over",
              path.string(), error, moved.error());
    return std::unexpected(moved.error());
  }
  log->warn("[Connectors] {} could not be read ({}); kept as {}", path.string(), error, moved->string());
  return {};
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view text,
                                             std::optional<unsigned> mode, bool make_folder) {
  core::WriteFileOptions options;
  options.mode = mode;
  options.make_folder = make_folder;
  auto written = core::write_file_atomically(path, text, options);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

}  // namespace pelzan::connectors::detail
