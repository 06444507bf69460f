// What a speech-model file says about itself: its architecture, languages and whether it
// streams, translates and detects the spoken language. Read from the file's GGUF metadata,
// or, when that cannot be read, inferred from the file name. Never fails.
//
// Also the per-architecture default tables (used by the model scanner too) and the display
// names of the architectures.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/gguf.hpp"

namespace pelzan::asr {

struct GgufCapabilities {
  std::optional<std::string> architecture;  // lower case when it is a known id
  std::optional<std::vector<std::string>> languages;
  bool architecture_unrecognised = false;
  std::optional<bool> streaming;
  std::optional<bool> translate;
  std::optional<bool> lang_detect;

  bool operator==(const GgufCapabilities&) const = default;
};

// The 20 architecture ids the program knows.
bool is_known_architecture(std::string_view id);

// The metadata keys the capability reader asks for, in order.
std::span<const std::string_view> capability_keys();

GgufCapabilities read_gguf_capabilities(const std::filesystem::path& path);

// "Unknown" without an architecture; the family's name for a known one; else the id itself.
std::string model_family_display_name(const GgufCapabilities& capabilities);

// Per-architecture defaults, looked up by exact id; absent for other ids.
std::optional<std::vector<std::string>> default_languages_for_architecture(std::string_view id);
std::optional<bool> default_translate_for_architecture(std::string_view id);
std::optional<bool> default_lang_detect_for_architecture(std::string_view id);
std::optional<bool> default_streaming_for_architecture(std::string_view id);

// The metadata of a file: its first 65,536 bytes, re-read from the start with larger buffers
// while the metadata needs more, up to 16,777,216 bytes. `buffer_sizes`, when given, receives
// the size of every attempt.
inline constexpr std::size_t kGgufFirstRead = 65'536;
inline constexpr std::size_t kGgufMaxRead = 16'777'216;
std::expected<GgufMetadata, GgufError> read_gguf_file_metadata(const std::filesystem::path& path,
                                                               std::span<const std::string_view> wanted,
                                                               std::vector<std::size_t>* buffer_sizes = nullptr);

}  // namespace pelzan::asr
