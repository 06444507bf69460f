// Images for tray icons and window icons: encoded PNG or ICO files (checked and measured
// when they are made) or raw RGBA pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pelzan::framework {

class Image {
 public:
  enum class Format : std::uint8_t { Png, Ico, Rgba };

  // A PNG file, or an ICO file (its largest image gives the size). Anything else, or a file
  // cut short, is refused with the reason.
  static std::expected<Image, std::string> from_bytes(std::span<const std::uint8_t> bytes);
  // width × height × 4 bytes, row by row.
  static std::expected<Image, std::string> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height);

  Format format() const { return format_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  bool operator==(const Image&) const = default;

 private:
  Format format_ = Format::Rgba;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pelzan::framework
