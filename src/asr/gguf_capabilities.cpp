#include "asr/gguf_capabilities.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include "config/log_settings.hpp"

namespace pelzan::asr {

namespace {

const std::shared_ptr<spdlog::logger>& capabilities_log() {
  static const auto l = config::log_target("pelzan::backends::gguf_capabilities");
  return l;
}

constexpr std::array<std::string_view, 20> kKnownIds = {
    "canary", "canary_qwen", "cohere", "cohere_asr", "funasr_nano", "gigaam", "granite",
    "granite_nar", "granite_speech", "granite_speech_nar", "medasr", "moonshine",
    "moonshine_streaming", "nemotron", "parakeet", "qwen3_asr", "sensevoice", "voxtral",
    "voxtral_realtime", "whisper"};

constexpr std::array<std::string_view, 7> kWantedKeys = {
    "general.architecture",     "general.name",
    "stt.variant",              "general.languages",
    "stt.capability.streaming", "stt.capability.translate",
    "stt.capability.lang_detect"};

struct ArchitectureDefaults {
  std::string_view id;
  std::vector<std::string> languages;
  bool translate;
  bool lang_detect;
  bool streaming;
};

const std::vector<ArchitectureDefaults>& defaults_table() {
  static const std::vector<ArchitectureDefaults> table = {
      {"canary", {"en"}, true, true, true},
      {"canary_qwen", {"en"}, true, true, true},
      {"cohere", {"en"}, false, false, false},
      {"cohere_asr", {"en"}, false, false, false},
      {"gigaam", {"ru"}, false, false, true},
      {"moonshine", {"en"}, false, false, false},
      {"moonshine_streaming", {"en"}, false, false, false},
      {"nemotron", {"en"}, false, true, true},
      {"parakeet", {"en"}, false, false, true},
      {"qwen3_asr", {"zh", "en", "ja", "ko"}, false, true, false},
      {"sensevoice", {"zh", "en", "yue", "ja", "ko"}, false, true, false},
      {"voxtral", {"en", "zh"}, false, true, true},
      {"voxtral_realtime", {"en", "zh"}, false, true, true},
      {"whisper", {"zh", "en"}, true, true, false},
  };
  return table;
}

const ArchitectureDefaults* defaults_for(std::string_view id) {
  const auto& table = defaults_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.id == id; });
  return it == table.end() ? nullptr : &*it;
}

struct NameFamily {
  std::vector<std::string_view> needles;
  bool ggml_prefix;
  std::string_view id;
  bool streaming, translate, lang_detect;
};

const std::vector<NameFamily>& name_families() {
  static const std::vector<NameFamily> families = {
      {{"qwen3-asr", "qwen3_asr", "qwen3-audio"}, false, "qwen3_asr", false, false, true},
      {{"parakeet"}, false, "parakeet", true, false, true},
      {{"voxtral"}, false, "voxtral", true, false, true},
      {{"sensevoice"}, false, "sensevoice", false, false, true},
      {{"canary"}, false, "canary", true, true, true},
      {{"moonshine"}, false, "moonshine", false, false, false},
      {{"gigaam"}, false, "gigaam", true, false, false},
      {{"cohere"}, false, "cohere", false, false, false},
      {{"nemotron"}, false, "nemotron", true, false, true},
      {{"whisper"}, true, "whisper", false, true, true},
  };
  return families;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Unicode lower case of valid UTF-8 (invalid bytes are kept as they are).
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t enc[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
    out.append(reinterpret_cast<const char*>(enc), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : "None";
}
std::string debug_text(const std::optional<bool>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string debug_text(const std::optional<std::vector<std::string>>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

std::string file_name_text(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  return valid_utf8(name) ? name : std::string();
}

std::expected<std::size_t, GgufError> read_prefix(const std::filesystem::path& path, std::vector<std::uint8_t>& buf) {
  const GgufError cannot_read = GgufError::malformed("cannot read file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_read);
  std::size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(cannot_read);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return filled;
}

GgufCapabilities from_metadata(const GgufMetadata& meta, const std::filesystem::path& path) {
  auto architecture = meta.get_string("general.architecture");
  auto languages = meta.get_string_array("general.languages");
  auto translate = meta.get_bool("stt.capability.translate");
  auto lang_detect = meta.get_bool("stt.capability.lang_detect");
  capabilities_log()->debug(
      "[GGUF Header] {} -> architecture={}, name={}, variant={}, languages={}, streaming={}, "
      "translate={}, lang_detect={}",
      file_name_text(path), debug_text(architecture), debug_text(meta.get_string("general.name")),
      debug_text(meta.get_string("stt.variant")), debug_text(languages),
      debug_text(meta.get_bool("stt.capability.streaming")), debug_text(translate), debug_text(lang_detect));

  GgufCapabilities caps;
  caps.architecture_unrecognised = true;
  caps.translate = translate;
  caps.lang_detect = lang_detect;
  caps.languages = languages;
  if (architecture) {
    std::string lower = to_lower(*architecture);
    if (is_known_architecture(lower)) {
      if (!translate) caps.translate = default_translate_for_architecture(lower);
      if (!lang_detect) caps.lang_detect = default_lang_detect_for_architecture(lower);
      if (!languages) caps.languages = default_languages_for_architecture(lower);
      caps.architecture = std::move(lower);
      caps.architecture_unrecognised = false;
    } else {
      caps.architecture = *architecture;
    }
  }
  // Only a name-inferred answer can say that a model streams.
  caps.streaming = false;

  std::string summary = !caps.languages           ? "未知"
                        : caps.languages->empty() ? "预设(多语言)"
                                                  : fmt::format("预设({}种)", caps.languages->size());
  capabilities_log()->debug("[GGUF] 从 header 检测到架构: {} (语言: {}), {}", model_family_display_name(caps), summary,
                            path.string());
  return caps;
}

GgufCapabilities from_file_name(const std::filesystem::path& path) {
  std::string name = to_lower(file_name_text(path));
  for (const auto& family : name_families()) {
    bool hit = std::any_of(family.needles.begin(), family.needles.end(),
                           [&](std::string_view needle) { return name.find(needle) != std::string::npos; });
    if (!hit && family.ggml_prefix) hit = name.starts_with("ggml-");
    if (!hit) continue;
    GgufCapabilities caps;
    caps.architecture = std::string(family.id);
    caps.languages = default_languages_for_architecture(family.id);
    caps.architecture_unrecognised = false;
    caps.streaming = family.streaming;
    caps.translate = family.translate;
    caps.lang_detect = family.lang_detect;
    capabilities_log()->debug("[GGUF] 从文件名推断架构: {} (语言: 预设), {}", model_family_display_name(caps),
                              path.string());
    return caps;
  }
  capabilities_log()->warn("[GGUF] 无法识别的模型文件名: {}", name);
  GgufCapabilities none;
  none.architecture_unrecognised = true;
  return none;
}

}  // namespace

bool is_known_architecture(std::string_view id) {
  return std::find(kKnownIds.begin(), kKnownIds.end(), id) != kKnownIds.end();
}

std::span<const std::string_view> capability_keys() { return kWantedKeys; }

std::optional<std::vector<std::string>> default_languages_for_architecture(std::string_view id) {
  const auto* row = defaults_for(id);
  return row ? std::optional(row->languages) : std::nullopt;
}
std::optional<bool> default_translate_for_architecture(std::string_view id) {
  const auto* row = defaults_for(id);
  return row ? std::optional(row->translate) : std::nullopt;
}
std::optional<bool> default_lang_detect_for_architecture(std::string_view id) {
  const auto* row = defaults_for(id);
  return row ? std::optional(row->lang_detect) : std::nullopt;
}
std::optional<bool> default_streaming_for_architecture(std::string_view id) {
  const auto* row = defaults_for(id);
  return row ? std::optional(row->streaming) : std::nullopt;
}

std::string model_family_display_name(const GgufCapabilities& capabilities) {
  if (!capabilities.architecture) return "Unknown";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNames = {{
      {"canary", "Canary"},
      {"cohere", "Cohere"},
      {"gigaam", "GigaAM"},
      {"moonshine", "Moonshine"},
      {"nemotron", "Nemotron"},
      {"parakeet", "Parakeet"},
      {"qwen3_asr", "Qwen3-ASR"},
      {"sensevoice", "SenseVoice"},
      {"voxtral", "Voxtral"},
      {"whisper", "Whisper"},
  }};
  for (const auto& [id, name] : kNames) {
    if (*capabilities.architecture == id) return std::string(name);
  }
  return *capabilities.architecture;
}

std::expected<GgufMetadata, GgufError> read_gguf_file_metadata(const std::filesystem::path& path,
                                                               std::span<const std::string_view> wanted,
                                                               std::vector<std::size_t>* buffer_sizes) {
  std::size_t size = kGgufFirstRead;
  std::vector<std::uint8_t> buf;
  while (true) {
    if (buffer_sizes != nullptr) buffer_sizes->push_back(size);
    buf.assign(size, 0);
    auto filled = read_prefix(path, buf);
    if (!filled) return std::unexpected(filled.error());
    auto meta = read_gguf_metadata(std::span(buf.data(), *filled), wanted);
    if (meta) return meta;
    const GgufError& error = meta.error();
    if (error.kind != GgufError::Kind::Truncated) return meta;
    if (*filled < size) return std::unexpected(GgufError::malformed("file shorter than its header"));
    std::size_t next = std::min(std::max(size * 2, error.need), kGgufMaxRead);
    if (next <= size) return meta;
    size = next;
  }
}

GgufCapabilities read_gguf_capabilities(const std::filesystem::path& path) {
  auto meta = read_gguf_file_metadata(path, kWantedKeys);
  if (meta) return from_metadata(*meta, path);
  capabilities_log()->warn("[GGUF] 无法解析 header: {} ({})", meta.error().display(), path.string());
  return from_file_name(path);
}

}  // namespace pelzan::asr
