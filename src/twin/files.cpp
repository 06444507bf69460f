// The two JSON stores' shared write, and the system's error texts.
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/paths.hpp"
#include "core/files.hpp"
#include "twin/internal.hpp"
#include "twin/twin.hpp"

namespace pelzan::twin {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error_text(ec.value());
  return ec.message();
}

std::expected<void, std::string> write_json_text_atomically(std::string_view file_name, std::string_view json_text) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path target = *dir / std::string(file_name);
  if (const int err = core::make_private_folders(target.parent_path()); err != 0)
    return std::unexpected("create_dir_all failed: " + os_error_text(err));
  // The temporary file beside it has a name of its own for every write (core::write_temp_template).
  auto written = core::write_file_atomically_steps(target, json_text);
  if (written) return {};
  const std::string message = os_error_text(written.error().code);
  switch (written.error().step) {
    case core::WriteStep::CreateTemp:
      return std::unexpected("create tmp failed: " + message);
    case core::WriteStep::Write:
      return std::unexpected("write tmp failed: " + message);
    case core::WriteStep::Sync:
      return std::unexpected("sync tmp failed: " + message);
    case core::WriteStep::Rename:
    case core::WriteStep::SyncFolder:
      return std::unexpected("rename failed: " + message);
  }
  return std::unexpected("rename failed: " + message);
}

}  // namespace pelzan::twin
