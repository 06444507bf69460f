// The share card picture: a PNG handed over as Base64 text, checked and written to the file
// the user chose.
#include <array>
#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/data_file.hpp"
#include "core/files.hpp"
#include "text/text.hpp"
#include "twin/internal.hpp"
#include "twin/twin.hpp"

namespace pelzan::twin {
namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

std::expected<std::string, std::string> save_twin_card_png(std::string_view path_text, std::string_view png_base64) {
  const std::string_view path_trimmed = text::trim(path_text);
  if (path_trimmed.empty()) return std::unexpected(std::string("TWIN_EMPTY_PATH"));

  std::string_view picture = text::trim(png_base64);
  if (picture.size() > kDataUrlPrefix.size() - 1 && picture.starts_with(kDataUrlPrefix))
    picture.remove_prefix(kDataUrlPrefix.size());
  picture = text::trim(picture);
  if (picture.empty()) return std::unexpected(std::string("TWIN_EMPTY_IMAGE"));

  auto bytes = core::base64_decode(picture);
  if (!bytes) return std::unexpected("invalid base64 png: " + bytes.error());
  if (bytes->size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes->begin()))
    return std::unexpected(std::string("TWIN_INVALID_PNG"));

  std::filesystem::path target{std::string(path_trimmed)};
  const std::string extension = target.has_extension() ? target.extension().string().substr(1) : std::string();
  if (!text::equals_ignore_ascii_case(extension, "png")) target = std::filesystem::path(std::string(path_trimmed) + ".png");

  if (target.has_parent_path() && !target.parent_path().empty()) {
    // Missing folders are the user's alone; none is made through a link another account made
    // (nor is the picture written there).
    const std::filesystem::path dir = target.parent_path();
    const int err = core::foreign_link_on_the_way(dir) ? EPERM : core::make_private_folders(dir);
    if (err != 0) return std::unexpected("create_dir_all failed: " + os_error_text(err));
  }
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The user's own file where they asked for it: their umask holds (never open to others' writes).
  auto written = core::write_file_atomically_steps(target, data, {.follow_umask = true});
  if (!written) {
    const std::string message = os_error_text(written.error().code);
    switch (written.error().step) {
      case core::WriteStep::CreateTemp:
        return std::unexpected("create tmp png failed: " + message);
      case core::WriteStep::Write:
        return std::unexpected("write tmp png failed: " + message);
      case core::WriteStep::Sync:
        return std::unexpected("sync tmp png failed: " + message);
      case core::WriteStep::Rename:
      case core::WriteStep::SyncFolder:
        return std::unexpected("rename png failed: " + message);
    }
  }
  return target.string();
}

}  // namespace pelzan::twin
