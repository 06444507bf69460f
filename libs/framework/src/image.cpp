#include "framework/image.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace pelzan::framework {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

std::expected<Image, std::string> Image::from_bytes(std::span<const std::uint8_t> bytes) {
  Image img;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature.data(), 8) == 0) {
    if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
      return std::unexpected(std::string("invalid PNG image: the header is missing"));
    img.format_ = Format::Png;
    img.width_ = be32(bytes.data() + 16);
    img.height_ = be32(bytes.data() + 20);
    if (img.width_ == 0 || img.height_ == 0) return std::unexpected(std::string("invalid PNG image: empty size"));
  } else if (bytes.size() >= 6 && le16(bytes.data()) == 0 && le16(bytes.data() + 2) == 1) {
    const std::size_t count = le16(bytes.data() + 4);
    if (count == 0) return std::unexpected(std::string("invalid ICO image: no images"));
    if (bytes.size() < 6 + count * 16) return std::unexpected(std::string("invalid ICO image: the directory is cut short"));
    img.format_ = Format::Ico;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = bytes.data() + 6 + i * 16;
      const std::uint32_t w = e[0] == 0 ? 256 : e[0];
      const std::uint32_t h = e[1] == 0 ? 256 : e[1];
      const std::uint64_t size = le32(e + 8), offset = le32(e + 12);
      if (size == 0 || offset + size > bytes.size())
        return std::unexpected(fmt::format("invalid ICO image: image {} lies outside the file", i + 1));
      if (w * h > img.width_ * img.height_) {
        img.width_ = w;
        img.height_ = h;
      }
    }
  } else {
    return std::unexpected(std::string("unsupported image format (expected PNG or ICO)"));
  }
  img.bytes_.assign(bytes.begin(), bytes.end());
  return img;
}

std::expected<Image, std::string> Image::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                   std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != std::uint64_t{width} * height * 4)
    return std::unexpected(fmt::format("invalid RGBA image: {} bytes for {}x{}", rgba.size(), width, height));
  Image img;
  img.format_ = Format::Rgba;
  img.width_ = width;
  img.height_ = height;
  img.bytes_ = std::move(rgba);
  return img;
}

}  // namespace pelzan::framework
