// Writing GGUF files: a header, metadata pairs and no tensors.
//
// GgufBuilder writes well-formed metadata; its raw entry points (`add_raw`, `set_kv_count`,
// `set_magic`) let tests write damaged or hostile files on purpose. ByteWriter is the
// little-endian byte sink both use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::gguf_writer {

// GGUF value type codes.
enum class Type : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t v);
  ByteWriter& u16(std::uint16_t v);
  ByteWriter& u32(std::uint32_t v);
  ByteWriter& u64(std::uint64_t v);
  ByteWriter& i8(std::int8_t v) { return u8(static_cast<std::uint8_t>(v)); }
  ByteWriter& i16(std::int16_t v) { return u16(static_cast<std::uint16_t>(v)); }
  ByteWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  ByteWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  ByteWriter& f32(float v);
  ByteWriter& f64(double v);
  // A GGUF string: 64-bit length, then the bytes.
  ByteWriter& str(std::string_view s);
  ByteWriter& raw(std::span<const std::uint8_t> bytes);
  ByteWriter& raw(std::string_view bytes);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class GgufBuilder {
 public:
  explicit GgufBuilder(std::uint32_t version = 3) : version_(version) {}

  GgufBuilder& set_version(std::uint32_t version);
  GgufBuilder& set_magic(std::string_view magic);  // four bytes, "GGUF" by default
  GgufBuilder& set_tensor_count(std::uint64_t count);
  // Declares this many pairs whatever was added (the default is the number added).
  GgufBuilder& set_kv_count(std::uint64_t count);

  GgufBuilder& add_string(std::string_view key, std::string_view value);
  GgufBuilder& add_bool(std::string_view key, bool value);
  GgufBuilder& add_u8(std::string_view key, std::uint8_t value);
  GgufBuilder& add_i8(std::string_view key, std::int8_t value);
  GgufBuilder& add_u16(std::string_view key, std::uint16_t value);
  GgufBuilder& add_u32(std::string_view key, std::uint32_t value);
  GgufBuilder& add_i32(std::string_view key, std::int32_t value);
  GgufBuilder& add_u64(std::string_view key, std::uint64_t value);
  GgufBuilder& add_f32(std::string_view key, float value);
  GgufBuilder& add_f64(std::string_view key, double value);
  GgufBuilder& add_string_array(std::string_view key, const std::vector<std::string>& values);
  // An array of fixed-size elements given as their little-endian bytes.
  GgufBuilder& add_array(std::string_view key, Type element, std::uint64_t count,
                         std::span<const std::uint8_t> element_bytes);
  // A pair whose type code and value bytes are written exactly as given.
  GgufBuilder& add_raw(std::string_view key, std::uint32_t type, std::span<const std::uint8_t> value_bytes);

  std::size_t pair_count() const { return pairs_; }
  // Header and metadata; with `align`, zero bytes pad the end to a multiple of 32.
  std::vector<std::uint8_t> build(bool align = true) const;

  // Writes the file whole through a temporary file beside it and a rename.
  std::expected<void, std::string> write_file(const std::filesystem::path& path, bool align = true) const;

 private:
  GgufBuilder& pair(std::string_view key, Type type, const ByteWriter& value);

  std::uint32_t version_;
  std::string magic_ = "GGUF";
  std::uint64_t tensors_ = 0;
  std::uint64_t pairs_ = 0;
  bool kv_count_set_ = false;
  std::uint64_t kv_count_ = 0;
  ByteWriter body_;
};

// Writes bytes to `path` through a temporary file and a rename.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes);

}  // namespace pelzan::gguf_writer
