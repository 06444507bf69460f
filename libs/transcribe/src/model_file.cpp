#include "model_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace transcribe_impl {

namespace {

constexpr std::uint64_t kMaxPairs = 1'000'000;
constexpr std::uint64_t kMaxString = 64ull << 20;
constexpr std::uint64_t kMaxArray = 1ull << 24;
constexpr std::uint64_t kMaxKeptArray = 4096;

enum : std::uint32_t {
  kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64
};

std::uint64_t scalar_size(std::uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Failure {
  transcribe_status status;
  std::string message;
};

class Reader {
 public:
  Reader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}

  void bytes(void* out, std::uint64_t n) {
    claim(n);
    if (n != 0 && std::fread(out, 1, static_cast<std::size_t>(n), f_) != n) {
      throw Failure{TRANSCRIBE_STATUS_MODEL_LOAD_FAILED, "read failed"};
    }
  }
  template <typename T>
  T number() {
    unsigned char b[sizeof(T)];
    bytes(b, sizeof(T));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(b[i]) << (8 * i);
    T out;
    if constexpr (sizeof(T) == 8) {
      std::memcpy(&out, &v, 8);
    } else if constexpr (sizeof(T) == 4) {
      std::uint32_t w = static_cast<std::uint32_t>(v);
      std::memcpy(&out, &w, 4);
    } else if constexpr (sizeof(T) == 2) {
      std::uint16_t w = static_cast<std::uint16_t>(v);
      std::memcpy(&out, &w, 2);
    } else {
      std::uint8_t w = static_cast<std::uint8_t>(v);
      std::memcpy(&out, &w, 1);
    }
    return out;
  }
  std::uint64_t string_length() {
    auto n = number<std::uint64_t>();
    if (n > kMaxString) throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "string too long"};
    return n;
  }
  std::string string() {
    auto n = string_length();
    if (n > size_ - pos_) {
      throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "metadata runs past the end of the file"};
    }
    std::string s(static_cast<std::size_t>(n), '\0');
    bytes(s.data(), n);
    return s;
  }
  void skip(std::uint64_t n) {
    if (n == 0) return;
    claim(n);
    if (fseeko(f_, static_cast<off_t>(pos_), SEEK_SET) != 0) {
      throw Failure{TRANSCRIBE_STATUS_MODEL_LOAD_FAILED, "seek failed"};
    }
  }
  void skip_string() { skip(string_length()); }

 private:
  // Moves the position past `n` more bytes, which must lie inside the file.
  void claim(std::uint64_t n) {
    if (n > size_ - pos_) {
      throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "metadata runs past the end of the file"};
    }
    pos_ += n;
  }

  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// Reads one value into `out`; false for values the library has no use for.
bool read_value(Reader& r, std::uint32_t type, MetaValue& out) {
  switch (type) {
    case kU8: out = std::int64_t(r.number<std::uint8_t>()); return true;
    case kI8: out = std::int64_t(r.number<std::int8_t>()); return true;
    case kU16: out = std::int64_t(r.number<std::uint16_t>()); return true;
    case kI16: out = std::int64_t(r.number<std::int16_t>()); return true;
    case kU32: out = std::int64_t(r.number<std::uint32_t>()); return true;
    case kI32: out = std::int64_t(r.number<std::int32_t>()); return true;
    case kU64: out = static_cast<std::int64_t>(r.number<std::uint64_t>()); return true;
    case kI64: out = r.number<std::int64_t>(); return true;
    case kF32: out = double(r.number<float>()); return true;
    case kF64: out = r.number<double>(); return true;
    case kBool: out = r.number<std::uint8_t>() != 0; return true;
    case kString: out = r.string(); return true;
    case kArray: {
      auto element = r.number<std::uint32_t>();
      auto count = r.number<std::uint64_t>();
      if (element == kArray) throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "nested array"};
      if (count > kMaxArray) throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "array too long"};
      if (element == kString) {
        if (count > kMaxKeptArray) {
          for (std::uint64_t i = 0; i < count; ++i) r.skip_string();
          return false;
        }
        std::vector<std::string> items;
        items.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) items.push_back(r.string());
        out = std::move(items);
        return true;
      }
      auto size = scalar_size(element);
      if (size == 0) throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "unknown array element type"};
      r.skip(size * count);
      return false;
    }
    default:
      throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "unknown value type"};
  }
}

}  // namespace

std::optional<std::string> ModelFile::string(std::string_view key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<std::vector<std::string>> ModelFile::strings(std::string_view key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  if (auto* s = std::get_if<std::vector<std::string>>(&it->second)) return *s;
  return std::nullopt;
}

std::variant<ModelFile, ModelFileError> read_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return ModelFileError{TRANSCRIBE_STATUS_MODEL_NOT_FOUND, "no such file: " + path.string()};
  }
  if (!std::filesystem::is_regular_file(status)) {
    return ModelFileError{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "not a file: " + path.string()};
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    return ModelFileError{TRANSCRIBE_STATUS_MODEL_LOAD_FAILED,
                          "cannot open " + path.string() + ": " + std::strerror(errno)};
  }
  try {
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return ModelFileError{TRANSCRIBE_STATUS_MODEL_LOAD_FAILED, "cannot read " + path.string()};
    Reader r(f.get(), size);
    char magic[4];
    r.bytes(magic, 4);
    if (std::memcmp(magic, "GGUF", 4) != 0) throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "not a GGUF file"};
    ModelFile out;
    out.version = r.number<std::uint32_t>();
    if (out.version != 2 && out.version != 3) {
      throw Failure{TRANSCRIBE_STATUS_UNSUPPORTED_FILE_VERSION,
                    "unsupported GGUF version " + std::to_string(out.version)};
    }
    (void)r.number<std::uint64_t>();  // tensor count
    auto pairs = r.number<std::uint64_t>();
    if (pairs > kMaxPairs) throw Failure{TRANSCRIBE_STATUS_INVALID_MODEL_FILE, "too many metadata pairs"};
    for (std::uint64_t i = 0; i < pairs; ++i) {
      std::string key = r.string();
      auto type = r.number<std::uint32_t>();
      MetaValue value;
      if (read_value(r, type, value)) out.metadata.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  } catch (const Failure& failure) {
    return ModelFileError{failure.status, failure.message + ": " + path.string()};
  }
}

}  // namespace transcribe_impl
