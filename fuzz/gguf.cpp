// The GGUF header and metadata reader, and the capability reader over a model file: the bytes
// are a file's first bytes. Checked besides "no crash": a Truncated answer asks for more bytes
// than it was given (else the caller's re-read could not make progress).
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "asr/gguf.hpp"
#include "asr/gguf_capabilities.hpp"

namespace {

namespace asr = pelzan::asr;

// The capability keys and a few the model scanner and the recognition library look up.
constexpr std::array<std::string_view, 5> kOtherKeys = {
    "general.name", "stt.variant", "general.alignment", "tokenizer.ggml.tokens", "sphinx.dictionary"};

std::filesystem::path model_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pelzan-fuzz-gguf-" + std::to_string(::getpid()) + ".gguf");
  return path;
}

void read_with(std::span<const std::uint8_t> bytes, std::span<const std::string_view> wanted) {
  auto meta = asr::read_gguf_metadata(bytes, wanted);
  if (!meta) {
    (void)meta.error().display();
    if (meta.error().kind == asr::GgufError::Kind::Truncated && meta.error().need <= bytes.size()) {
      std::fprintf(stderr, "fuzz gguf: Truncated needs %zu of %zu bytes\n", meta.error().need, bytes.size());
      std::abort();
    }
    return;
  }
  for (auto key : wanted) {
    (void)meta->get_string(key);
    (void)meta->get_bool(key);
    (void)meta->get_string_array(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)model_file();  // made before the removal is registered, so it outlives it
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(model_file(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  read_with(bytes, asr::capability_keys());
  read_with(bytes, kOtherKeys);

  // The capability reader reads the file itself, re-reading larger prefixes as it needs.
  {
    std::ofstream out(model_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto caps = asr::read_gguf_capabilities(model_file());
  (void)asr::model_family_display_name(caps);
  (void)asr::utf8_lossy(bytes);
  return 0;
}
