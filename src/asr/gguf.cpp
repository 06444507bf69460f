#include "asr/gguf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace pelzan::asr {

namespace {

constexpr std::size_t kMaxPos = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kReservedElements = 1'024;

constexpr std::string_view kAbsurdCount = "absurd metadata kv count";
constexpr std::string_view kStringTooLarge = "string length too large";
constexpr std::string_view kLengthOverflow = "length overflow";
constexpr std::string_view kNestedArrays = "nested arrays are not allowed";
constexpr std::string_view kArrayTooLarge = "array length too large";
constexpr std::string_view kStoredArrayTooLarge = "stored array length too large";
constexpr std::string_view kUnknownValueType = "unknown value type";
constexpr std::string_view kUnknownElementType = "unknown array element type";

enum : std::uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Bytes of a fixed-size value; 0 for strings, arrays and unknown codes.
std::size_t fixed_size(std::uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

template <typename T>
using Result = std::expected<T, GgufError>;

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> buffer) : buf_(buffer) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  // The end of a piece of `n` bytes starting here, checked against overflow and the buffer.
  Result<std::size_t> claim(std::uint64_t n) {
    if (n > kMaxPos - pos_) return std::unexpected(GgufError::malformed(kLengthOverflow));
    std::size_t end = pos_ + static_cast<std::size_t>(n);
    if (end > buf_.size()) return std::unexpected(GgufError::truncated(end));
    return end;
  }

  template <typename T>
  Result<T> number() {
    auto end = claim(sizeof(T));
    if (!end) return std::unexpected(end.error());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(buf_[pos_ + i]) << (8 * i);
    pos_ = *end;
    if constexpr (std::is_same_v<T, float>) {
      return std::bit_cast<float>(static_cast<std::uint32_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<double>(v);
    } else {
      return static_cast<T>(v);
    }
  }

  // A GGUF string's bytes (length checked against the limit).
  Result<std::span<const std::uint8_t>> string_bytes() {
    auto length = number<std::uint64_t>();
    if (!length) return std::unexpected(length.error());
    if (*length > kGgufMaxStringLength) return std::unexpected(GgufError::malformed(kStringTooLarge));
    auto end = claim(*length);
    if (!end) return std::unexpected(end.error());
    auto bytes = buf_.subspan(pos_, *end - pos_);
    pos_ = *end;
    return bytes;
  }

  Result<void> skip(std::uint64_t n) {
    auto end = claim(n);
    if (!end) return std::unexpected(end.error());
    pos_ = *end;
    return {};
  }

 private:
  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

#define GGUF_TRY(var, expr)                              \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(var.error())

Result<void> skip_value(Cursor& c, std::uint32_t type) {
  if (std::size_t size = fixed_size(type); size != 0) return c.skip(size);
  if (type == kString) {
    GGUF_TRY(bytes, c.string_bytes());
    return {};
  }
  if (type == kArray) {
    GGUF_TRY(element, c.number<std::uint32_t>());
    if (*element == kArray) return std::unexpected(GgufError::malformed(kNestedArrays));
    GGUF_TRY(count, c.number<std::uint64_t>());
    if (*count > kGgufMaxArrayLength) return std::unexpected(GgufError::malformed(kArrayTooLarge));
    if (*element > kF64) return std::unexpected(GgufError::malformed(kUnknownElementType));
    if (*element == kString) {
      for (std::uint64_t i = 0; i < *count; ++i) {
        GGUF_TRY(bytes, c.string_bytes());
      }
      return {};
    }
    // count <= 2^24 and size <= 8: the product cannot overflow.
    return c.skip(*count * fixed_size(*element));
  }
  return std::unexpected(GgufError::malformed(kUnknownValueType));
}

Result<GgufValue> read_value(Cursor& c, std::uint32_t type) {
  switch (type) {
    case kU8: { GGUF_TRY(v, c.number<std::uint8_t>()); return GgufValue{*v}; }
    case kI8: { GGUF_TRY(v, c.number<std::int8_t>()); return GgufValue{*v}; }
    case kU16: { GGUF_TRY(v, c.number<std::uint16_t>()); return GgufValue{*v}; }
    case kI16: { GGUF_TRY(v, c.number<std::int16_t>()); return GgufValue{*v}; }
    case kU32: { GGUF_TRY(v, c.number<std::uint32_t>()); return GgufValue{*v}; }
    case kI32: { GGUF_TRY(v, c.number<std::int32_t>()); return GgufValue{*v}; }
    case kU64: { GGUF_TRY(v, c.number<std::uint64_t>()); return GgufValue{*v}; }
    case kI64: { GGUF_TRY(v, c.number<std::int64_t>()); return GgufValue{*v}; }
    case kF32: { GGUF_TRY(v, c.number<float>()); return GgufValue{*v}; }
    case kF64: { GGUF_TRY(v, c.number<double>()); return GgufValue{*v}; }
    case kBool: { GGUF_TRY(v, c.number<std::uint8_t>()); return GgufValue{*v != 0}; }
    case kString: { GGUF_TRY(bytes, c.string_bytes()); return GgufValue{utf8_lossy(*bytes)}; }
    case kArray: {
      GGUF_TRY(element, c.number<std::uint32_t>());
      if (*element == kArray) return std::unexpected(GgufError::malformed(kNestedArrays));
      GGUF_TRY(count, c.number<std::uint64_t>());
      if (*count > kGgufMaxArrayLength) return std::unexpected(GgufError::malformed(kArrayTooLarge));
      if (*count > kGgufMaxStoredArrayLength) return std::unexpected(GgufError::malformed(kStoredArrayTooLarge));
      GgufArray items;
      items.reserve(std::min<std::size_t>(static_cast<std::size_t>(*count), kReservedElements));
      for (std::uint64_t i = 0; i < *count; ++i) {
        GGUF_TRY(item, read_value(c, *element));
        items.push_back(std::move(*item));
      }
      return GgufValue{std::move(items)};
    }
    default:
      return std::unexpected(GgufError::malformed(kUnknownValueType));
  }
}

#undef GGUF_TRY

}  // namespace

std::string GgufError::display() const {
  switch (kind) {
    case Kind::NotGguf: return "not a GGUF file";
    case Kind::UnsupportedVersion: return fmt::format("unsupported GGUF version {}", version);
    case Kind::Truncated: return fmt::format("buffer truncated, need at least {} bytes", need);
    case Kind::Malformed: return fmt::format("malformed GGUF: {}", message);
  }
  return {};
}

const GgufValue* GgufMetadata::find(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> GgufMetadata::get_string(std::string_view key) const {
  const GgufValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v->value)) return *s;
  return std::nullopt;
}

std::optional<bool> GgufMetadata::get_bool(std::string_view key) const {
  const GgufValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<bool> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>) {
          return x != 0;
        } else {
          return std::nullopt;
        }
      },
      v->value);
}

std::optional<std::vector<std::string>> GgufMetadata::get_string_array(std::string_view key) const {
  const GgufValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  const auto* items = std::get_if<GgufArray>(&v->value);
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const auto* s = std::get_if<std::string>(&item.value);
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::expected<GgufMetadata, GgufError> read_gguf_metadata(std::span<const std::uint8_t> buffer,
                                                          std::span<const std::string_view> wanted) {
  if (buffer.size() < 4) return std::unexpected(GgufError::truncated(4));
  if (std::memcmp(buffer.data(), "GGUF", 4) != 0) return std::unexpected(GgufError::not_gguf());
  if (buffer.size() < 8) return std::unexpected(GgufError::truncated(8));
  Cursor c(buffer);
  c.seek(4);
  auto version = c.number<std::uint32_t>();
  if (*version != 2 && *version != 3) return std::unexpected(GgufError::unsupported_version(*version));
  if (buffer.size() < 16) return std::unexpected(GgufError::truncated(16));
  if (buffer.size() < 24) return std::unexpected(GgufError::truncated(24));
  c.seek(16);
  auto count = c.number<std::uint64_t>();
  if (*count > kGgufMaxKvCount) return std::unexpected(GgufError::malformed(kAbsurdCount));

  // Wanted keys, each once.
  std::vector<std::string_view> keys;
  for (auto k : wanted) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  GgufMetadata out;
  out.reserve(keys.size());
  c.seek(24);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = c.string_bytes();
    if (!key) return std::unexpected(key.error());
    auto type = c.number<std::uint32_t>();
    if (!type) return std::unexpected(type.error());
    std::string_view key_text(reinterpret_cast<const char*>(key->data()), key->size());
    bool is_wanted = std::find(keys.begin(), keys.end(), key_text) != keys.end();
    if (is_wanted) {
      auto value = read_value(c, *type);
      if (!value) return std::unexpected(value.error());
      out.insert(std::string(key_text), std::move(*value));
      if (out.size() == keys.size()) return out;
    } else {
      auto skipped = skip_value(c, *type);
      if (!skipped) return std::unexpected(skipped.error());
    }
  }
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto cont = [&](std::size_t at, std::uint8_t lo, std::uint8_t hi) {
    return at < n && bytes[at] >= lo && bytes[at] <= hi;
  };
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix; an incomplete one becomes one replacement character.
    std::size_t good = 1;
    if (cont(i + 1, lo, hi)) {
      good = 2;
      while (good < len && cont(i + good, 0x80, 0xBF)) ++good;
    }
    if (good == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace pelzan::asr
