#include "gguf_writer/gguf_writer.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace pelzan::gguf_writer {

ByteWriter& ByteWriter::u8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
ByteWriter& ByteWriter::u16(std::uint16_t v) {
  for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
ByteWriter& ByteWriter::f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
ByteWriter& ByteWriter::f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
ByteWriter& ByteWriter::str(std::string_view s) {
  u64(s.size());
  return raw(s);
}
ByteWriter& ByteWriter::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}
ByteWriter& ByteWriter::raw(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

GgufBuilder& GgufBuilder::set_version(std::uint32_t version) {
  version_ = version;
  return *this;
}
GgufBuilder& GgufBuilder::set_magic(std::string_view magic) {
  magic_ = std::string(magic.substr(0, 4));
  magic_.resize(4, '\0');
  return *this;
}
GgufBuilder& GgufBuilder::set_tensor_count(std::uint64_t count) {
  tensors_ = count;
  return *this;
}
GgufBuilder& GgufBuilder::set_kv_count(std::uint64_t count) {
  kv_count_set_ = true;
  kv_count_ = count;
  return *this;
}

GgufBuilder& GgufBuilder::pair(std::string_view key, Type type, const ByteWriter& value) {
  body_.str(key).u32(static_cast<std::uint32_t>(type)).raw(value.bytes());
  ++pairs_;
  return *this;
}

GgufBuilder& GgufBuilder::add_string(std::string_view key, std::string_view value) {
  return pair(key, Type::String, ByteWriter().str(value));
}
GgufBuilder& GgufBuilder::add_bool(std::string_view key, bool value) {
  return pair(key, Type::Bool, ByteWriter().u8(value ? 1 : 0));
}
GgufBuilder& GgufBuilder::add_u8(std::string_view key, std::uint8_t value) {
  return pair(key, Type::U8, ByteWriter().u8(value));
}
GgufBuilder& GgufBuilder::add_i8(std::string_view key, std::int8_t value) {
  return pair(key, Type::I8, ByteWriter().i8(value));
}
GgufBuilder& GgufBuilder::add_u16(std::string_view key, std::uint16_t value) {
  return pair(key, Type::U16, ByteWriter().u16(value));
}
GgufBuilder& GgufBuilder::add_u32(std::string_view key, std::uint32_t value) {
  return pair(key, Type::U32, ByteWriter().u32(value));
}
GgufBuilder& GgufBuilder::add_i32(std::string_view key, std::int32_t value) {
  return pair(key, Type::I32, ByteWriter().i32(value));
}
GgufBuilder& GgufBuilder::add_u64(std::string_view key, std::uint64_t value) {
  return pair(key, Type::U64, ByteWriter().u64(value));
}
GgufBuilder& GgufBuilder::add_f32(std::string_view key, float value) {
  return pair(key, Type::F32, ByteWriter().f32(value));
}
GgufBuilder& GgufBuilder::add_f64(std::string_view key, double value) {
  return pair(key, Type::F64, ByteWriter().f64(value));
}
GgufBuilder& GgufBuilder::add_string_array(std::string_view key, const std::vector<std::string>& values) {
  ByteWriter v;
  v.u32(static_cast<std::uint32_t>(Type::String)).u64(values.size());
  for (const auto& s : values) v.str(s);
  return pair(key, Type::Array, v);
}
GgufBuilder& GgufBuilder::add_array(std::string_view key, Type element, std::uint64_t count,
                                    std::span<const std::uint8_t> element_bytes) {
  ByteWriter v;
  v.u32(static_cast<std::uint32_t>(element)).u64(count).raw(element_bytes);
  return pair(key, Type::Array, v);
}
GgufBuilder& GgufBuilder::add_raw(std::string_view key, std::uint32_t type,
                                  std::span<const std::uint8_t> value_bytes) {
  body_.str(key).u32(type).raw(value_bytes);
  ++pairs_;
  return *this;
}

std::vector<std::uint8_t> GgufBuilder::build(bool align) const {
  ByteWriter out;
  out.raw(magic_).u32(version_).u64(tensors_).u64(kv_count_set_ ? kv_count_ : pairs_).raw(body_.bytes());
  std::vector<std::uint8_t> bytes = out.take();
  if (align) bytes.resize((bytes.size() + 31) / 32 * 32, 0);
  return bytes;
}

std::expected<void, std::string> GgufBuilder::write_file(const std::filesystem::path& path, bool align) const {
  auto bytes = build(align);
  return write_bytes(path, bytes);
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return std::unexpected("cannot create " + tmp.string() + ": " + std::strerror(errno));
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    return std::unexpected("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    return std::unexpected("cannot rename " + tmp.string() + " to " + path.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace pelzan::gguf_writer
