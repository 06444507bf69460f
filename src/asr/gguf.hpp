// GGUF metadata reader: finds a few wanted keys in the metadata section at the start of a
// GGUF model file, given as a buffer holding the file's first bytes.
//
// Every value that is not wanted is validated and skipped by arithmetic; limits on pair
// counts, string and array lengths keep damaged or hostile files from causing large
// allocations. A buffer that is too short answers Truncated with the number of bytes it would
// need, so the caller can read more of the file and try again. Never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace pelzan::asr {

struct GgufValue;
using GgufArray = std::vector<GgufValue>;

// One metadata value; the alternatives follow GGUF's types.
struct GgufValue {
  std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t,
               std::uint64_t, std::int64_t, float, double, bool, std::string, GgufArray>
      value;

  bool operator==(const GgufValue&) const = default;
};

struct GgufError {
  enum class Kind { NotGguf, UnsupportedVersion, Truncated, Malformed };

  Kind kind = Kind::NotGguf;
  std::uint32_t version = 0;   // UnsupportedVersion
  std::size_t need = 0;        // Truncated: bytes the buffer would have to hold
  std::string_view message;    // Malformed: one of the fixed messages

  static GgufError not_gguf() { return {Kind::NotGguf}; }
  static GgufError unsupported_version(std::uint32_t v) { return {Kind::UnsupportedVersion, v}; }
  static GgufError truncated(std::size_t need) { return {Kind::Truncated, 0, need}; }
  static GgufError malformed(std::string_view message) { return {Kind::Malformed, 0, 0, message}; }

  // "not a GGUF file", "unsupported GGUF version 4", "buffer truncated, need at least 8
  // bytes", "malformed GGUF: string length too large".
  std::string display() const;

  bool operator==(const GgufError&) const = default;
};

// The wanted keys that were found, each once.
class GgufMetadata {
 public:
  // The text of a String value.
  std::optional<std::string> get_string(std::string_view key) const;
  // U8, I8, U32 and I32 as non-zero, Bool as itself; absent for every other type.
  std::optional<bool> get_bool(std::string_view key) const;
  // An Array whose elements are all String (an empty array gives an empty list).
  std::optional<std::vector<std::string>> get_string_array(std::string_view key) const;

  const GgufValue* find(std::string_view key) const;
  std::size_t size() const { return values_.size(); }

  void reserve(std::size_t n) { values_.reserve(n); }
  void insert(std::string key, GgufValue value) { values_.insert_or_assign(std::move(key), std::move(value)); }

 private:
  std::unordered_map<std::string, GgufValue> values_;
};

// Limits of the reader.
inline constexpr std::uint64_t kGgufMaxKvCount = 1'000'000;
inline constexpr std::uint64_t kGgufMaxStringLength = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kGgufMaxArrayLength = 16'777'216;
inline constexpr std::uint64_t kGgufMaxStoredArrayLength = 4'096;

// Reads the header and the metadata pairs from `buffer` (the valid bytes of a file prefix)
// and returns the values of `wanted`; it stops as soon as every wanted key was found.
std::expected<GgufMetadata, GgufError> read_gguf_metadata(std::span<const std::uint8_t> buffer,
                                                          std::span<const std::string_view> wanted);

// Decodes UTF-8, every invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace pelzan::asr
